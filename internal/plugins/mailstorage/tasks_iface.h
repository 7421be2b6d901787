// The operations of the mail storage that the background tasks, the
// scheduled jobs and the mailbox layer call. A storage plugin answers them
// beside Plugin; GetPlugins gives the plugins of all local domains.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/types/imap.h"

namespace orvo::plugins::mailstorage {

class TasksPlugin {
 public:
  virtual ~TasksPlugin() = default;

  // Empties the mailbox's recovery folder; a mailbox that does not exist is
  // skipped.
  virtual orvo::Error ClearRecovery(const common::Context& ctx, const std::string& domain,
                                    const std::string& email) = 0;
  virtual orvo::Error RenameMailbox(const common::Context& ctx, const std::string& domain,
                                    const std::string& oldEmail, const std::string& newEmail) = 0;
  // Renames the domain's mailboxes and rows in one transaction whose last
  // step is finish; finish's error, like any other, rolls it back.
  virtual orvo::Error RenameDomain(const common::Context& ctx, const std::string& oldDomain,
                                   const std::string& newDomain,
                                   const std::function<orvo::Error()>& finish) = 0;
  // Starts moving the mailbox to the storage database of newAccessKey as a
  // task with progress and returns once it has started.
  virtual orvo::Error StartChangeStorage(const common::Context& ctx, const std::string& domain,
                                         const std::string& email, const std::string& newAccessKey,
                                         bool dropOnError) = 0;
  // Marks the move of the mailbox as stopped.
  virtual orvo::Error DropChangeStorage(const common::Context& ctx, const std::string& domain,
                                        const std::string& email) = 0;
  // The domain's StorageNotReady switch; false when it cannot be read.
  virtual bool StorageNotReady(const common::Context& ctx, const std::string& domain) = 0;
  virtual orvo::Error ResetDailySentMsgCount(const common::Context& ctx,
                                             const std::string& domain) = 0;
  // Closes the domain's connection pools; they reconnect on next use.
  virtual void ResetStorageConns(const std::string& domain) = 0;

  // The INBOX folder object of the mailbox lp@domain.
  virtual orvo::Result<std::shared_ptr<types::ImapFolder>> GetInbox(const common::Context& ctx,
                                                                    const std::string& domain,
                                                                    const std::string& lp) = 0;
  // The domain's shared-folder root name in UTF-8; empty when it has none or
  // it cannot be found.
  virtual std::string GetSharedFolderRoot(const common::Context& ctx,
                                          const std::string& domain) = 0;
};
using TasksPluginPtr = std::shared_ptr<TasksPlugin>;

// The plugin as TasksPlugin; "unsupported plugin interface" when it is none.
orvo::Result<TasksPluginPtr> AsTasksPlugin(const PluginPtr& p);
// The domain's plugin (GetPlugin) as TasksPlugin.
orvo::Result<TasksPluginPtr> GetTasksPlugin(const std::string& domain);

// The plugin of every local domain, by domain; the first failing look-up
// fails the whole call. Empty without a settings database.
orvo::Result<std::map<std::string, PluginPtr>> GetPlugins();

}  // namespace orvo::plugins::mailstorage
