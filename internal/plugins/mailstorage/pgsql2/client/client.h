// The webmail's client of the storage: a user's folder tree, typed, nested
// by the hierarchy separator, ordered with the system folders first and
// followed by the shared folders the user may see; and the user's webmail
// settings.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/types/zarn/zarn.h"

namespace orvo::plugins::mailstorage::pgsql2::client {

using common::Context;
namespace zarn = types::zarn;

class Client : public zarn::MailClient {
 public:
  using SettingsGet = std::function<orvo::Result<zarn::UserSettings>(
      const Context&, const std::string& domain, const std::string& user)>;
  using SettingsSet =
      std::function<orvo::Error(const Context&, const std::string& domain, const std::string& user,
                                const zarn::UserSettings&)>;
  Client(std::shared_ptr<pool::Pool> p, SettingsGet get, SettingsSet set)
      : p_(std::move(p)), get_(std::move(get)), set_(std::move(set)) {}

  // "invalid mailbox: %s" unless the registry holds exactly that address.
  orvo::Result<std::shared_ptr<zarn::Mailbox>> GetMailbox(const Context& ctx,
                                                          const std::string& domain,
                                                          const std::string& user) override;
  orvo::Result<zarn::UserSettings> GetUserSettings(const Context& ctx, const std::string& domain,
                                                   const std::string& user) override;
  orvo::Error SetUserSettings(const Context& ctx, const std::string& domain,
                              const std::string& user, const zarn::UserSettings& s) override;

 private:
  std::shared_ptr<pool::Pool> p_;
  SettingsGet get_;
  SettingsSet set_;
};

class Mailbox : public zarn::Mailbox {
 public:
  Mailbox(std::shared_ptr<pool::Pool> p, std::string prefix, std::string domain, std::string user)
      : p(std::move(p)),
        prefix(std::move(prefix)),
        domain(std::move(domain)),
        user(std::move(user)) {}
  orvo::Result<std::vector<zarn::MailboxFolder>> GetFolders(const Context& ctx) override;

 private:
  std::shared_ptr<pool::Pool> p;
  std::string prefix, domain, user;
};

// The folders nested by their keys' path elements: a folder whose parent is
// not in the list hangs under a node made for the parent's path. The top
// level comes sorted by name.
std::vector<zarn::MailboxFolder> constructChildrenTree(std::vector<zarn::MailboxFolder> folders,
                                                       const std::string& separator);
// Sorts every node's children by name, all the way down; the list itself
// keeps its order.
void sortChildFoldersRecursive(std::vector<zarn::MailboxFolder>& nodes);
// INBOX and the domain's system folders get their type.
orvo::Error setUserFoldersType(const std::string& domain,
                               std::vector<zarn::MailboxFolder>& folders);

}  // namespace orvo::plugins::mailstorage::pgsql2::client
