// The mail-storage plugin interface as the server core reaches it, and the
// functions that find the plugin of a mail domain.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/base/plugin.h"

namespace orvo::plugins::mailstorage {

class Plugin : public base::Plugin {
 public:
  // Whether the mailbox is delegated to any of the addresses or groups.
  virtual orvo::Result<bool> CheckMailboxSharedAccess(const common::Context& ctx,
                                                      const std::string& domain,
                                                      const std::string& email,
                                                      const std::vector<std::string>& accessTo) = 0;
  virtual orvo::Result<bool> IsMailboxArchived(const common::Context& ctx,
                                               const std::string& domain,
                                               const std::string& email) = 0;
  // Makes sure the table set of the mailbox exists in its storage database.
  virtual orvo::Error PrepareInbox(const common::Context& ctx, const std::string& mailDomain,
                                   const std::string& email) = 0;
};
using PluginPtr = std::shared_ptr<Plugin>;

// The plugin of the storage entry of the lower-cased domain in
// System.MailStorages.
orvo::Result<PluginPtr> GetPlugin(const std::string& domain);
// The domains with a storage entry, in settings order, each once.
std::vector<std::string> GetLocalDomains();
// Whether the lower-cased domain has a storage entry.
bool DomainIsLocal(const std::string& domain);

// The address's domain is taken from its normalised form; the address goes
// to the plugin as given.
// Prepares the mailbox's INBOX; nothing for a domain that is not local.
orvo::Error PrepareInbox(const common::Context& ctx, const std::string& user);
orvo::Result<bool> CheckMailboxArchived(const common::Context& ctx, const std::string& user);
orvo::Result<bool> CheckMailboxSharedAccess(const common::Context& ctx, const std::string& user,
                                            const std::vector<std::string>& accessTo);

}  // namespace orvo::plugins::mailstorage
