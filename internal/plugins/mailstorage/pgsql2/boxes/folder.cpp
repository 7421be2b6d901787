/*
 * Implements the mail folder object: opening, listing, counting, copying and renaming folders, and
 * handling the mailbox's rules, on top of the sql functions. A folder carries two prefixes: prefix
 * selects the tables its messages live in and changes for a shared subfolder, while userPrefix
 * stays with the user's own tables for the folder list, rules and subscriptions. Methods check the
 * registry either through guard() or within the statement that fetches their data, and an
 * unregistered mailbox ends in ErrInvalidMailbox. The fields msgCount, recentCheckedAt and recent
 * are session state that recentAt() uses to notice new mail.
 */
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/common/helpers/helpers.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/unavailable.h"
#include "internal/common/util/text.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/append.h"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.h"
#include "internal/plugins/mailstorage/pgsql2/set/set.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/plugins/mailstorage/pgsql2/shared_folders/shared_folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/copy.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/rule_rows.h"
#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"
#include "internal/plugins/mailstorage/pgsql2/sql/subscription.h"
#include "internal/plugins/mailstorage/pgsql2/subscription/subscription.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace orvo::plugins::mailstorage::pgsql2::boxes {

namespace trace = common::trace;
namespace helpers = common::helpers;

const orvo::Error ErrNotInbox = orvo::NewError("current folder is not inbox");
const orvo::Error ErrMailboxDoesNotExist = orvo::NewError("mailbox does not exists");
const orvo::Error ErrUserQuotaExceeded = orvo::NewError("user quota exceeded");

namespace {

// Wall-clock time in whole seconds, the fraction cut off. It stamps recentCheckedAt, which
// recentAt() later passes to the query for recent UIDs.
std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// IMAP treats INBOX without regard to case, so "Inbox" matches. The length test spares other names
// the lowering: "INBOX/a" has seven characters and is out at once.
bool IsInboxName(const std::string& name) {
  return name.size() == 5 && common::util::ToLower(name) == "inbox";
}

}  // namespace

// Builds the folder object and makes sure its row exists, so calling this is a write even when the
// caller only wants to open a folder. The name and prefix must be settled before the row is added,
// because they decide which row in which tables is meant.
orvo::Result<std::shared_ptr<Folder>> newFolder(const Context& ctx,
                                                const std::string& sdbPluginRoot,
                                                const std::string& name, const std::string& email,
                                                std::shared_ptr<pool::Pool> pools,
                                                const std::string& prefix,
                                                const std::string& domain) {
  auto recoveryName = settings::GetRecoveryUtf7Name(domain);
  if (!recoveryName) return trace::Failure(recoveryName);
  // The recovery flag is decided on the name as given, before it is normalised. The pool pointer
  // is moved away here, so the code below has to go through f->pools.
  auto f = Folder::record(sdbPluginRoot, name, email, std::move(pools), prefix, domain,
                          name == *recoveryName);
  if (IsInboxName(name)) {
    f->name = "INBOX";
  } else {
    auto shared = shared_folders::NameIsSharedSubfolder(ctx, sdbPluginRoot, domain, name);
    if (!shared) return trace::Failure(shared);
    if (shared->first) {
      f->name = shared->second;
      // Only prefix changes. record() has set userPrefix to the caller's prefix, so rules and
      // subscriptions reached through a shared subfolder still belong to the user.
      f->prefix = std::string(tools::SharedFoldersPrefix);
    }
  }
  // The mailbox check, the row and its count in one statement where the
  // registry lies beside the mailbox: a mailbox that is not registered gets
  // no folder row.
  std::uint64_t count = 0;
  auto added = sql::AddRegisteredFolder(ctx, *f->pools, domain, f->prefix, email, f->name,
                                        f->recovery, &count);
  if (!added) return trace::Failure(added);
  if (!*added) return trace::Failure(ErrInvalidMailbox);
  // Count and time form the baseline of the session: recentAt() looks for new UIDs only when a
  // later count differs from this one.
  f->msgCount = count;
  f->recentCheckedAt = NowSeconds();
  return f;
}

// Fills the object without touching the database, which lets OpenListed() use it for a row it has
// just found. Both prefixes start out equal, and the caller still has to set msgCount and
// recentCheckedAt.
std::shared_ptr<Folder> Folder::record(const std::string& sdbPluginRoot, const std::string& name,
                                       const std::string& email, std::shared_ptr<pool::Pool> pools,
                                       const std::string& prefix, const std::string& domain,
                                       bool recovery) {
  auto f = std::make_shared<Folder>();
  f->name = name;
  f->email = email;
  f->prefix = prefix;
  f->userPrefix = prefix;
  f->domain = domain;
  f->sdbPluginRoot = sdbPluginRoot;
  f->pools = std::move(pools);
  f->recovery = recovery;
  return f;
}

orvo::Error PrepareInbox(const Context& ctx, const pool::DbPool& db, const std::string&,
                         const std::string& prefix) {
  return trace::Trace(migrate::MboxMigrate(ctx, db, prefix));
}

// Opens the mailbox's main folder, preparing the mailbox first unless doNotCreateDefaults is set.
// In that case whatever newFolder() needs must already be there, since it still adds the folder
// row.
orvo::Result<std::shared_ptr<Folder>> GetInbox(const Context& ctx,
                                               std::shared_ptr<pool::Pool> pools,
                                               const std::string& sdbPluginRoot,
                                               const std::string& domain, const std::string& email,
                                               const std::string& prefix,
                                               bool doNotCreateDefaults) {
  // Every step of the preparation keeps what exists, so an open that failed
  // half-way is completed by the next one.
  if (!doNotCreateDefaults)
    if (auto err = sql::PrepareMailbox(ctx, *pools, domain, email, prefix))
      return trace::Failure(err);
  // The pool pointer may be given away because the preparation has finished with it. The inbox
  // flag is set afterwards, on this path alone, and GetSubscription() refuses a folder without it.
  auto inbox = newFolder(ctx, sdbPluginRoot, "INBOX", email, std::move(pools), prefix, domain);
  if (!inbox) return trace::Failure(inbox);
  (*inbox)->inbox = true;
  return inbox;
}

namespace {
// The folder whose guard has passed for the calls made under a context.
const std::string kGuardedKey = "pgsql2.folder.guarded";
}  // namespace

// Asks the registry whether the mailbox still exists, unless the context bears the mark of this
// very object. The mark is compared by address, so one left by another Folder does not count, even
// for the same mailbox.
orvo::Error Folder::guard(const Context& ctx) {
  if (auto by = ctx.ValueAs<const Folder*>(kGuardedKey); by && *by == this) return {};
  // A database that did not answer is not a mailbox that is not there: its
  // error goes up, so that the client is told to come again.
  auto found = sql::MboxRegistered(ctx, *pools, domain, email);
  if (!found && trace::Is(found.error(), common::ErrUnavailable))
    return trace::Trace(found.error());
  // Errors other than ErrUnavailable go to the journal only, and the caller gets the same answer
  // as for a mailbox that is not registered.
  if (!found) common::journal::Debug(found.error());
  if (!found || !*found) return trace::Trace(ErrInvalidMailbox);
  return {};
}

// Checks once and returns a context under which further guard() calls on this folder skip the
// query. The mark lasts as long as the context, so keep that to one command: a longer use would
// not notice a mailbox removed meanwhile. The cast gives the stored pointer the type that guard()
// asks for.
orvo::Result<Context> Folder::guarded(const Context& ctx) {
  if (auto err = guard(ctx)) return Fail(err);
  return common::WithValue(ctx, kGuardedKey, static_cast<const Folder*>(this));
}

orvo::Error Folder::Registered(const Context& ctx) { return guard(ctx); }

// Opens a folder only if the folder list contains it, where GetFolder() would create a missing own
// one. A null pointer without an error means that the folder is not listed, so callers must test
// for both.
orvo::Result<std::shared_ptr<types::ImapFolder>> Folder::OpenListed(const Context& ctx,
                                                                    const std::string& folder) {
  auto shared = shared_folders::NameIsSharedSubfolder(ctx, sdbPluginRoot, domain, folder);
  if (!shared) return trace::Failure(shared);
  // Shared subfolders and INBOX take the long way through the full list, because the single lookup
  // further down searches the user's own tables and applies no shared-folder access check.
  if (shared->first || IsInboxName(folder)) {
    auto all = ListFolders(ctx);
    if (!all) return trace::Failure(all);
    if (std::find(all->begin(), all->end(), folder) == all->end())
      return std::shared_ptr<types::ImapFolder>();
    return GetFolder(ctx, folder);
  }
  // The folder list's conditions for this one own name.
  auto root = settings::GetUtf7SharedRoot(domain);
  if (!root) return trace::Failure(root);
  auto enabled = settings::IsRecoveryEnabled(domain);
  if (!enabled) return trace::Failure(enabled);
  auto recoveryName = settings::GetRecoveryUtf7Name(domain);
  if (!recoveryName) return trace::Failure(recoveryName);
  // As in listFolders(), the recovery folder is hidden only while recovery is disabled.
  const std::string leaveOut = *enabled ? std::string() : *recoveryName;
  auto found = sql::FindListedFolder(ctx, *pools, domain, userPrefix, email, folder, leaveOut);
  if (!found) return trace::Failure(found);
  // Registration is tested before the count: a missing count means an absent folder only once the
  // mailbox itself is known to exist.
  if (!found->registered) return trace::Failure(ErrInvalidMailbox);
  // The list leaves the row of the shared-folder root's name out.
  if (!found->msgCount || folder == *root) return std::shared_ptr<types::ImapFolder>();
  // The row is known to exist, so record() is enough and no insert is made. The pool pointer is
  // copied, not moved, since this folder goes on using it.
  auto f = record(sdbPluginRoot, folder, email, pools, userPrefix, domain, folder == *recoveryName);
  f->msgCount = *found->msgCount;
  f->recentCheckedAt = NowSeconds();
  return std::shared_ptr<types::ImapFolder>(std::move(f));
}

// The statement reports registration together with the bytes, so no separate guard() is needed. It
// works on userPrefix, so the answer concerns the user's own mailbox even when asked through a
// shared subfolder.
orvo::Result<std::int64_t> Folder::OwnUsage(const Context& ctx) {
  auto root = settings::GetUtf7SharedRoot(domain);
  if (!root) return trace::Failure(root);
  auto recoveryName = settings::GetRecoveryUtf7Name(domain);
  if (!recoveryName) return trace::Failure(recoveryName);
  auto usage = sql::GetOwnUsage(ctx, *pools, domain, userPrefix, email, *recoveryName, *root);
  if (!usage) return trace::Failure(usage);
  if (!usage->registered) return trace::Failure(ErrInvalidMailbox);
  return usage->bytes;
}

// Only the row that newFolder() adds matters here; the object is dropped. A shared subfolder's
// name is answered with success and nothing is added. The guard comes first so that an
// unregistered mailbox is refused for such a name too.
orvo::Error Folder::AddFolder(const Context& ctx, const std::string& folder) {
  if (auto err = guard(ctx)) return err;
  auto shared = shared_folders::NameIsSharedSubfolder(ctx, sdbPluginRoot, domain, folder);
  if (!shared) return trace::Trace(shared.error());
  if (shared->first) return {};
  auto f = newFolder(ctx, sdbPluginRoot, folder, email, pools, userPrefix, domain);
  if (!f) return trace::Trace(f.error());
  return {};
}

orvo::Result<std::string> Folder::AddMsg(const Context& ctx,
                                         std::shared_ptr<types::MessageReaderWriter> rw,
                                         std::chrono::system_clock::time_point date) {
  // The boxes:: qualifier is needed, as a plain AddMsg would find this method itself. Passing
  // prefix rather than userPrefix puts a message for a shared subfolder into the shared tables.
  auto r = boxes::AddMsg(ctx, *pools, domain, email, prefix, name, std::move(rw), date);
  if (!r) return trace::Failure(r);
  return r;
}

orvo::Result<std::uint64_t> Folder::CheckRecent(const Context& ctx, bool keepRecent) {
  if (auto err = guard(ctx)) return Fail(err);
  auto count = GetCurrentMsgCount(ctx);
  if (!count) return trace::Failure(count);
  return recentAt(ctx, *count, keepRecent);
}

// Takes a changed message count as the sign of new mail. With msgCount 5, count 7 and the query
// giving UIDs 11 and 12, an empty recent becomes 11, 12 and the result is 2. The next call with
// count 7 and keepRecent false clears the list and returns 0; with keepRecent true it stays 2.
orvo::Result<std::uint64_t> Folder::recentAt(const Context& ctx, std::uint64_t count,
                                             bool keepRecent) {
  if (count != msgCount) {
    // Queries may overlap, so a UID already held is not added again and the size of the list stays
    // a true count.
    auto uids = sql::GetRecentUIDs(ctx, *pools, domain, prefix, name, recentCheckedAt);
    if (!uids) return trace::Failure(uids);
    for (auto uid : *uids)
      if (std::find(recent.begin(), recent.end(), uid) == recent.end()) recent.push_back(uid);
  } else if (!keepRecent) {
    recent.clear();
  }
  // The baseline moves only after the query has succeeded. A failed query leaves the old count in
  // place, so the next call sees the difference again and retries.
  msgCount = count;
  return recent.size();
}

// Gets the stored counters and the registration from one statement, then derives Recent from the
// session's state. The call therefore moves the baseline as CheckRecent() does, and with
// keepRecent false it may clear the recent list.
orvo::Result<types::ImapMboxInfo> Folder::Counters(const Context& ctx, bool keepRecent) {
  auto checked = sql::GetCheckedFolderCounters(ctx, *pools, domain, prefix, email, name);
  if (!checked) return trace::Failure(checked);
  if (!checked->registered) return trace::Failure(ErrInvalidMailbox);
  // The mailbox is registered but the folder has no counters, which is reported apart from an
  // invalid mailbox.
  if (!checked->counters) return trace::Failure(common::dbi::pgpool::ErrNoRows);
  const sql::FolderCounters& row = *checked->counters;
  types::ImapMboxInfo info;
  info.Uidvalidity = row.uidValidity;
  info.Exists = row.msgCount;
  info.Uidnext = row.uidNext;
  info.Unseen = row.firstUnseenNum;
  auto recentN = recentAt(ctx, row.msgCount, keepRecent);
  if (!recentN) return trace::Failure(recentN);
  info.Recent = *recentN;
  return info;
}

orvo::Error Folder::Close(const Context&) { return {}; }

// Turns the message set into an SQL condition and leaves the copy and the quota decision to one
// sql call. The set and its upper bound must be in the same unit, UIDs or sequence numbers, which
// is what byUid keeps together.
orvo::Error Folder::CopyTo(const Context& ctx, const std::string& msgSet, int uQuota, int usage,
                           int trashQuota, std::shared_ptr<types::ImapFolder> dstMbox, bool uid) {
  if (auto err = guard(ctx)) return err;
  // The cast gives null for a folder of another class and also for a null dstMbox, so both
  // pointers can be used freely after the test.
  auto dst = std::dynamic_pointer_cast<ifaces::MBox>(dstMbox);
  if (!dst) return trace::Error("destination folder of another storage");
  // The sequence numbers of a session with its own numbering name the UIDs
  // it holds at them.
  bool byUid = uid || view;
  // Only sequence numbers under a view are translated; a set that already names UIDs passes
  // unchanged. After the translation the set counts as UIDs, which is why byUid is true for a view
  // as well.
  std::string numSet = !uid && view ? view->UidSet(msgSet) : msgSet;
  std::uint64_t maxNum = 0;
  if (byUid) {
    auto next = GetUidNext(ctx);
    if (!next) return trace::Trace(next.error());
    // The highest UID that can be in use is one below the next: 8 gives 7. The test for zero keeps
    // the unsigned subtraction from wrapping to a huge bound.
    maxNum = *next > 0 ? *next - 1 : 0;
  } else {
    auto count = GetCurrentMsgCount(ctx);
    if (!count) return trace::Trace(count.error());
    maxNum = *count;
  }
  const std::string cond = set::NewConditionGenerator(ctx, numSet, maxNum, byUid).Condition();
  auto dirs = settings::GetDefDirs(domain);
  if (!dirs) return trace::Trace(dirs.error());
  // A set that selects nothing is a success, not an error, and the copy is not started.
  if (cond == set::EmptyCondition) {
    common::journal::Debug(fmt::format(
        "IMAP COPY. Condition list is empty. MAILBOX: {} SRC_FOLDER: {}, UID: {},  SET: {}", email,
        helpers::FromImap4Utf7(name), uid, msgSet));
    return {};
  }
  // Source and destination each bring their own prefix, so a copy can cross between the user's and
  // the shared tables. The Trash name is encoded to the form used for folder names; operator[]
  // gives an empty name if the settings have no such entry.
  auto r = sql::ImapCopyMessageSet(
      ctx, *pools, domain, prefix, dst->Prefix(), name, dst->Name(), usage, uQuota, trashQuota,
      helpers::ToImap4Utf7((*dirs)["Trash"]), cond, dstMbox->Shared(), dstMbox->IsRecovery());
  if (!r) return trace::Trace(r.error());
  // The value 1 is the refusal for quota and comes as a normal result, so it has to be tested
  // apart from the error above.
  if (*r == 1) return trace::Trace(ErrUserQuotaExceeded);
  return {};
}

// The query gets the prefix but no folder name, so the flags are not narrowed to this folder.
orvo::Result<std::vector<std::string>> Folder::ExistingFlags(const Context& ctx) {
  if (auto err = guard(ctx)) return Fail(err);
  auto flags = sql::GetFlags(ctx, *pools, domain, prefix);
  if (!flags) return trace::Failure(flags);
  return flags;
}

// Reads the count afresh and leaves msgCount alone. Storing it here would move the baseline and
// hide new mail from recentAt().
orvo::Result<std::uint64_t> Folder::GetCurrentMsgCount(const Context& ctx) {
  if (auto err = guard(ctx)) return Fail(err);
  auto n = sql::GetMsgCount(ctx, *pools, domain, prefix, name);
  if (!n) return trace::Failure(n);
  return n;
}

orvo::Result<std::uint64_t> Folder::GetFirstUnseenNum(const Context& ctx) {
  if (auto err = guard(ctx)) return Fail(err);
  auto n = sql::GetFirstUnseenNum(ctx, *pools, domain, prefix, name);
  if (!n) return trace::Failure(n);
  return n;
}

// Opens a folder by name and, through newFolder(), adds its row if it is missing. Callers that
// must not create anything use OpenListed() for own names.
orvo::Result<std::shared_ptr<types::ImapFolder>> Folder::GetFolder(const Context& ctx,
                                                                   const std::string& folder) {
  if (auto err = guard(ctx)) return Fail(err);
  auto shared = shared_folders::NameIsSharedSubfolder(ctx, sdbPluginRoot, domain, folder);
  if (!shared) return trace::Failure(shared);
  if (shared->first) {
    // Access is settled before newFolder() runs, because that would already write a row. A user
    // without access is told that the folder does not exist, not that it is forbidden.
    auto ok = shared_folders::HasSharedFolderAccess(ctx, *pools, domain, shared->second, email);
    if (!ok) return trace::Failure(ok);
    if (!*ok) return trace::Failure(ErrMailboxDoesNotExist);
  }
  auto f = newFolder(ctx, sdbPluginRoot, folder, email, pools, userPrefix, domain);
  if (!f) return trace::Failure(f);
  return std::shared_ptr<types::ImapFolder>(std::move(*f));
}

// Answered from the settings alone, hence without a mailbox check. The names are not yet in IMAP's
// modified UTF-7; GetSystemFolders() and CopyTo() encode them before use.
orvo::Result<std::map<std::string, std::string>> Folder::GetIMAPDefaultFolders(const Context&) {
  auto dirs = settings::GetDefDirs(domain);
  if (!dirs) return trace::Failure(dirs);
  return dirs;
}

std::string Folder::GetName() { return name; }

orvo::Result<std::vector<std::shared_ptr<types::RuleStruct>>> Folder::GetParsedRules(
    const Context& ctx) {
  auto rules = sql::GetRegisteredRules(ctx, *pools, domain, userPrefix, email);
  if (!rules) return trace::Failure(rules);
  // No value means an unregistered mailbox, whereas an empty list is a registered one without
  // rules and is returned as such.
  if (!*rules) return trace::Failure(ErrInvalidMailbox);
  std::vector<std::shared_ptr<types::RuleStruct>> out;
  // The fetched list is local and not used again, so its rules are moved into the shared objects
  // instead of being copied.
  for (auto& r : **rules) out.push_back(std::make_shared<types::RuleStruct>(std::move(r)));
  return out;
}

orvo::Result<std::shared_ptr<types::MessageReaderWriter>> Folder::GetReaderWriterForNewMessage(
    const Context&) {
  // Nothing is stored yet: the append that takes the message tests the
  // registry in its own transaction.
  return helpers::NewBytesReaderWriter();
}

// Works only on the object that GetInbox() returned. The subscribed names are read together with
// the registry check and handed on to the subscription.
orvo::Result<std::shared_ptr<types::ImapSubscription>> Folder::GetSubscription(const Context& ctx) {
  if (!inbox) return trace::Failure(ErrNotInbox);
  auto names = sql::RegisteredSubscribed(ctx, *pools, domain, userPrefix, email);
  if (!names) return trace::Failure(names);
  if (!*names) return trace::Failure(ErrInvalidMailbox);
  auto s =
      subscription::NewSubscription(ctx, sdbPluginRoot, domain, userPrefix, pools, email, **names);
  if (!s) return trace::Failure(s);
  return s;
}

// Returns INBOX first, then those default folders that really exist. With Sent and Trash
// configured but only Trash in the list, the result is INBOX, Trash.
orvo::Result<std::vector<std::string>> Folder::GetSystemFolders(const Context& ctx) {
  auto dirs = settings::GetDefDirs(domain);
  if (!dirs) return trace::Failure(dirs);
  auto all = ListFolders(ctx);
  if (!all) return trace::Failure(all);
  std::vector<std::string> out{"INBOX"};
  for (const auto& [role, dir] : *dirs) {
    // The list holds encoded names, so the configured one must be encoded before the comparison,
    // or names with non-ASCII letters would not be found.
    std::string utf7 = helpers::ToImap4Utf7(dir);
    if (std::find(all->begin(), all->end(), utf7) != all->end()) out.push_back(std::move(utf7));
  }
  return out;
}

orvo::Result<std::uint64_t> Folder::GetUidNext(const Context& ctx) {
  if (auto err = guard(ctx)) return Fail(err);
  auto n = sql::GetUidNext(ctx, *pools, domain, prefix, name);
  if (!n) return trace::Failure(n);
  return n;
}

orvo::Result<std::uint64_t> Folder::GetUidValidity(const Context& ctx) {
  if (auto err = guard(ctx)) return Fail(err);
  auto n = sql::GetUidValidity(ctx, *pools, domain, prefix, name);
  if (!n) return trace::Failure(n);
  return n;
}

orvo::Result<std::uint64_t> Folder::GetUnseenCount(const Context& ctx) {
  if (auto err = guard(ctx)) return Fail(err);
  auto n = sql::GetUnseenCount(ctx, *pools, domain, prefix, name);
  if (!n) return trace::Failure(n);
  return n;
}

// The names are looked up under this object's prefix, so one call covers either the user's own
// folders or the shared ones, not a mix.
orvo::Result<std::map<std::string, std::uint64_t>> Folder::GetUnseenCounts(
    const Context& ctx, const std::vector<std::string>& folders) {
  if (auto err = guard(ctx)) return Fail(err);
  auto m = sql::GetUnseenCounts(ctx, *pools, domain, prefix, folders);
  if (!m) return trace::Failure(m);
  return m;
}

orvo::Result<int> Folder::GetUsage(const Context& ctx) {
  if (auto err = guard(ctx)) return Fail(err);
  // The recovery folder reports no usage, whatever it holds, but only after the mailbox check has
  // passed.
  if (recovery) return 0;
  auto n = sql::GetUsage(ctx, *pools, domain, prefix, name);
  if (!n) return trace::Failure(n);
  return static_cast<int>(*n);
}

bool Folder::IsReadOnly() { return readOnly; }
bool Folder::IsRecovery() { return recovery; }

// Joins the user's own folders with the shared ones open to this email. The own names come from
// userPrefix, so the result does not depend on which folder object is asked. The onlyVisible flag
// affects the own names alone.
orvo::Result<std::vector<std::string>> Folder::listFolders(const Context& ctx, bool onlyVisible) {
  if (auto err = guard(ctx)) return Fail(err);
  auto root = settings::GetUtf7SharedRoot(domain);
  if (!root) return trace::Failure(root);
  auto enabled = settings::IsRecoveryEnabled(domain);
  if (!enabled) return trace::Failure(enabled);
  std::string leaveOut;
  if (!*enabled) {
    auto rec = settings::GetRecoveryUtf7Name(domain);
    if (!rec) return trace::Failure(rec);
    leaveOut = *rec;
  }
  auto names = sql::GetFolderNames(ctx, *pools, domain, userPrefix, leaveOut, onlyVisible);
  if (!names) return trace::Failure(names);
  // The shared root's own row is dropped, and the entries from shared_folders::List() are appended
  // in its stead.
  if (auto it = std::find(names->begin(), names->end(), *root); it != names->end())
    names->erase(it);
  auto shared = shared_folders::List(ctx, *pools, domain, email);
  if (!shared) return trace::Failure(shared);
  names->insert(names->end(), shared->begin(), shared->end());
  return names;
}

orvo::Result<std::vector<std::string>> Folder::ListFolders(const Context& ctx) {
  return listFolders(ctx, false);
}

orvo::Result<std::vector<std::string>> Folder::ListVisibleFolders(const Context& ctx) {
  return listFolders(ctx, true);
}

// Renames within the user's own tables. Both names are tested before anything changes: if either
// is a shared subfolder, the call succeeds without renaming.
orvo::Error Folder::RenameFolder(const Context& ctx, const std::string& oldName,
                                 const std::string& newName) {
  if (auto err = guard(ctx)) return err;
  for (const auto* n : {&oldName, &newName}) {
    auto shared = shared_folders::NameIsSharedSubfolder(ctx, sdbPluginRoot, domain, *n);
    if (!shared) return trace::Trace(shared.error());
    if (shared->first) return {};
  }
  return trace::Trace(sql::RenameFolder(ctx, *pools, domain, userPrefix, oldName, newName));
}

orvo::Error Folder::SaveRules(const Context& ctx,
                              const std::vector<std::shared_ptr<types::RuleStruct>>& rules) {
  if (auto err = guard(ctx)) return err;
  std::vector<types::RuleStruct> list;
  // Null entries are skipped, so the stored list may be shorter than the one passed in.
  for (const auto& r : rules)
    if (r) list.push_back(*r);
  return trace::Trace(sql::SaveRules(ctx, *pools, domain, userPrefix, list));
}

// Hands the change itself to the sql layer rather than a finished list as SaveRules() does, and
// returns the list that comes back.
orvo::Result<std::vector<types::RuleStruct>> Folder::EditRules(const Context& ctx,
                                                               const RulesChange& change) {
  if (auto err = guard(ctx)) return Fail(err);
  auto list = sql::EditRules(ctx, *pools, domain, userPrefix, change);
  if (!list) return trace::Failure(list);
  return list;
}

// The flag lives in this object only and is not stored. GetFetchIter() reads it when the iterator
// is made, so it must be set before the fetch begins.
orvo::Error Folder::SetReadOnly(const Context&, bool state) {
  readOnly = state;
  return {};
}

// Derived from the prefix that newFolder() assigns, so there is no separate flag to keep in step.
bool Folder::Shared() { return prefix == tools::SharedFoldersPrefix; }

std::string Folder::Domain() { return domain; }
std::string Folder::Name() { return name; }
std::string Folder::Prefix() { return prefix; }
// Returns a copy, so the caller's list does not change when recentAt() later adds to or clears the
// original.
std::vector<std::uint64_t> Folder::Recent() { return recent; }

}  // namespace orvo::plugins::mailstorage::pgsql2::boxes
