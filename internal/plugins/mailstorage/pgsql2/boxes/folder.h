// The folder object: one folder of one mailbox as one user sees it, with
// the mailbox-wide answers (folder lists, subscriptions, rules, creating and
// removing folders) given by the INBOX object that opening the mailbox makes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/pgsql2/ifaces/mbox.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/plugins/mailstorage/pgsql2/set/view.h"
#include "internal/plugins/mailstorage/rules_edit.h"
#include "internal/types/folder_counters.h"
#include "internal/types/folder_open.h"
#include "internal/types/imap.h"
#include "internal/types/mailbox_usage.h"

namespace orvo::plugins::mailstorage::pgsql2::boxes {

using common::Context;

// "current folder is not inbox".
extern const orvo::Error ErrNotInbox;
// "mailbox does not exists".
extern const orvo::Error ErrMailboxDoesNotExist;
// "user quota exceeded".
extern const orvo::Error ErrUserQuotaExceeded;

class Folder : public types::ImapFolder,
               public types::ImapFolderCounters,
               public types::ImapFolderOpening,
               public types::ImapMailboxUsage,
               public ifaces::MBox,
               public MailboxRulesEdit {
 public:
  orvo::Error AddFolder(const Context& ctx, const std::string& name) override;
  orvo::Result<std::string> AddMsg(const Context& ctx,
                                   std::shared_ptr<types::MessageReaderWriter> rw,
                                   std::chrono::system_clock::time_point date) override;
  orvo::Result<int> CheckAllAndMoveMsgsToRecovery(const Context& ctx) override;
  orvo::Result<int> CheckBatchAndMoveMsgsToRecovery(
      const Context& ctx, const std::vector<std::uint64_t>& candidatesIds) override;
  orvo::Result<std::uint64_t> CheckRecent(const Context& ctx, bool keepRecent) override;
  orvo::Error Close(const Context& ctx) override;
  orvo::Error CopyTo(const Context& ctx, const std::string& msgSet, int uQuota, int usage,
                     int trashQuota, std::shared_ptr<types::ImapFolder> dstMbox, bool uid) override;
  orvo::Result<std::vector<std::string>> ExistingFlags(const Context& ctx) override;
  orvo::Result<std::vector<std::uint64_t>> ExpungeReturnNums(const Context& ctx) override;
  orvo::Result<std::uint64_t> GetCurrentMsgCount(const Context& ctx) override;
  orvo::Result<int> GetDeletedFolderMessagesCount(const Context& ctx,
                                                  const std::string& folderName) override;
  orvo::Result<types::ImapFetchIter> GetFetchIter(const Context& ctx, const std::string& msgSet,
                                                  const std::string& query, bool uid) override;
  orvo::Result<std::uint64_t> GetFirstUnseenNum(const Context& ctx) override;
  orvo::Result<std::shared_ptr<types::ImapFolder>> GetFolder(const Context& ctx,
                                                             const std::string& name) override;
  orvo::Result<std::map<std::string, std::string>> GetIMAPDefaultFolders(
      const Context& ctx) override;
  std::string GetName() override;
  orvo::Result<std::vector<std::shared_ptr<types::RuleStruct>>> GetParsedRules(
      const Context& ctx) override;
  orvo::Result<std::shared_ptr<types::MessageReaderWriter>> GetReaderWriterForNewMessage(
      const Context& ctx) override;
  orvo::Result<types::ImapSearchIter> GetSearchIter(const Context& ctx, const std::string& query,
                                                    bool uid) override;
  orvo::Result<types::ImapStoreFlagsIter> GetStoreIter(const Context& ctx,
                                                       const std::string& msgSet,
                                                       const std::string& op,
                                                       const std::string& flagsS, bool uid,
                                                       bool silent) override;
  orvo::Result<std::shared_ptr<types::ImapSubscription>> GetSubscription(
      const Context& ctx) override;
  orvo::Result<std::vector<std::string>> GetSystemFolders(const Context& ctx) override;
  orvo::Result<std::uint64_t> GetUidNext(const Context& ctx) override;
  orvo::Result<std::uint64_t> GetUidValidity(const Context& ctx) override;
  orvo::Result<std::uint64_t> GetUnseenCount(const Context& ctx) override;
  orvo::Result<std::map<std::string, std::uint64_t>> GetUnseenCounts(
      const Context& ctx, const std::vector<std::string>& folders) override;
  orvo::Result<int> GetUsage(const Context& ctx) override;
  bool IsReadOnly() override;
  bool IsRecovery() override;
  orvo::Result<std::vector<std::string>> ListFolders(const Context& ctx) override;
  orvo::Result<std::vector<std::string>> ListVisibleFolders(const Context& ctx) override;
  orvo::Error RemoveDeletedFolder(const Context& ctx, const std::string& folderName) override;
  orvo::Error RemoveDeletedMessages(const Context& ctx,
                                    const std::vector<std::uint64_t>& ids) override;
  orvo::Error RemoveFolder(const Context& ctx, const std::string& name, bool bgDelete) override;
  orvo::Error RenameFolder(const Context& ctx, const std::string& oldName,
                           const std::string& newName) override;
  orvo::Error SaveRules(const Context& ctx,
                        const std::vector<std::shared_ptr<types::RuleStruct>>& rules) override;
  orvo::Result<std::vector<types::RuleStruct>> EditRules(const Context& ctx,
                                                         const RulesChange& change) override;
  orvo::Error SetReadOnly(const Context& ctx, bool state) override;
  bool Shared() override;
  orvo::Result<std::vector<std::int64_t>> ZarnFindMessagesUIds(
      const Context& ctx, const std::vector<std::int64_t>& ids,
      const std::string& batchType) override;
  orvo::Result<std::shared_ptr<types::zarn::MailboxMailContent>> ZarnGetMail(
      const Context& ctx, std::int64_t id) override;
  orvo::Result<Attachment> ZarnGetMailAttachment(const Context& ctx, std::int64_t id,
                                                 const std::vector<int>& section) override;
  orvo::Result<MailsPage> ZarnGetMails(const Context& ctx, const std::string& filterStatus,
                                       const std::string& search,
                                       const types::zarn::MailboxSort& sort,
                                       const types::zarn::MailboxPagination& pagination) override;

  // The figures of a SELECT from one read of the folder row, the mailbox
  // check in the same statement where the registry lies beside the
  // mailbox's tables.
  orvo::Result<types::ImapMboxInfo> Counters(const Context& ctx, bool keepRecent) override;

  // The mailbox check alone, and an own folder opened by one statement
  // that also makes the mailbox check (a shared folder's name, and INBOX's
  // in any letter case, the long way: the folder list, then GetFolder).
  orvo::Error Registered(const Context& ctx) override;
  orvo::Result<std::shared_ptr<types::ImapFolder>> OpenListed(const Context& ctx,
                                                              const std::string& name) override;
  // The mailbox's own usage in one statement, the mailbox check in it where
  // the registry lies beside the mailbox's tables.
  orvo::Result<std::int64_t> OwnUsage(const Context& ctx) override;

  // The session's own numbering (see types::ImapFolder).
  orvo::Result<std::uint64_t> OpenView(const Context& ctx) override;
  orvo::Result<types::ImapViewUpdate> SyncView(const Context& ctx, bool expunges) override;

  // The narrow view.
  std::shared_ptr<set::View> SeqView() const override { return view; }
  std::string Domain() override;
  std::string Name() override;
  std::string Prefix() override;
  std::vector<std::uint64_t> Recent() override;

  // The connection pools the object works on.
  pool::Pool& Pools() { return *pools; }
  // The address of the user who opened the mailbox.
  const std::string& Email() const { return email; }

 private:
  friend orvo::Result<std::shared_ptr<Folder>> newFolder(
      const Context& ctx, const std::string& sdbPluginRoot, const std::string& name,
      const std::string& email, std::shared_ptr<pool::Pool> pools, const std::string& prefix,
      const std::string& domain);
  friend orvo::Result<std::shared_ptr<Folder>> GetInbox(
      const Context& ctx, std::shared_ptr<pool::Pool> pools, const std::string& sdbPluginRoot,
      const std::string& domain, const std::string& email, const std::string& prefix,
      bool doNotCreateDefaults);

  // The record of a folder object, steps before its row is looked at.
  static std::shared_ptr<Folder> record(const std::string& sdbPluginRoot, const std::string& name,
                                        const std::string& email, std::shared_ptr<pool::Pool> pools,
                                        const std::string& prefix, const std::string& domain,
                                        bool recovery);
  // "invalid mailbox" unless the mailbox is registered.
  orvo::Error guard(const Context& ctx);
  // guard, and a context under which this folder's guard passes without
  // asking again: a command's reads (its set's UID range, its count) come
  // right after the one check, which need not go to the database for each.
  orvo::Result<Context> guarded(const Context& ctx);
  // CheckRecent once the folder's current count is known.
  orvo::Result<std::uint64_t> recentAt(const Context& ctx, std::uint64_t count, bool keepRecent);
  orvo::Result<std::vector<std::string>> listFolders(const Context& ctx, bool onlyVisible);
  orvo::Result<int> moveToRecovery(const Context& ctx,
                                   const std::optional<std::vector<std::uint64_t>>& ids);
  // The folder's name as the user's mailbox layer knows it.
  orvo::Result<std::string> userName(const Context& ctx);

  std::string name;
  std::string email;
  std::string prefix;  // of the user's mailbox, or "sh_fol" for a shared folder
  bool inbox = false;
  std::string domain;
  std::vector<std::uint64_t> recent;
  std::uint64_t msgCount = 0;
  std::int64_t recentCheckedAt = 0;
  bool readOnly = false;
  std::shared_ptr<pool::Pool> pools;
  std::string sdbPluginRoot;
  bool recovery = false;
  // The user's own mailbox prefix, also on a shared folder's object.
  std::string userPrefix;
  // The numbering of the session that selected the folder, the change
  // counter it has seen up to and the number of flags it was told of.
  std::shared_ptr<set::View> view;
  std::uint64_t viewModseq = 0;
  std::int64_t viewFlagCount = 0;
};

// Makes the object of the folder (stored name; a name under the shared-folder
// root stands for that shared folder) and its folder row when it is missing.
orvo::Result<std::shared_ptr<Folder>> newFolder(const Context& ctx,
                                                const std::string& sdbPluginRoot,
                                                const std::string& name, const std::string& email,
                                                std::shared_ptr<pool::Pool> pools,
                                                const std::string& prefix,
                                                const std::string& domain);

// Runs the migrations of the prefix on the mailbox's database.
orvo::Error PrepareInbox(const Context& ctx, const pool::DbPool& db, const std::string& domain,
                         const std::string& prefix);

// Opens the mailbox's INBOX. Unless doNotCreateDefaults, the mailbox is
// made first where anything is missing: its database, tables, registry row,
// flags, default folders and the opening hooks' defaults.
orvo::Result<std::shared_ptr<Folder>> GetInbox(const Context& ctx,
                                               std::shared_ptr<pool::Pool> pools,
                                               const std::string& sdbPluginRoot,
                                               const std::string& domain, const std::string& email,
                                               const std::string& prefix, bool doNotCreateDefaults);

}  // namespace orvo::plugins::mailstorage::pgsql2::boxes
