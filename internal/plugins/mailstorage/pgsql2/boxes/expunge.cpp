// Expunge, the recovery folder and folder removal of the folder object.
#include <fmt/format.h>

#include "internal/common/journal/journal.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/append.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.h"
#include "internal/plugins/mailstorage/pgsql2/set/set.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/plugins/mailstorage/pgsql2/shared_folders/shared_folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/expunge.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/settingsdb/bg_tasks.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/types/task_payloads.h"

namespace orvo::plugins::mailstorage::pgsql2::boxes {

namespace trace = common::trace;
namespace jc = common::jsoncodec;

namespace {

constexpr const char* kModule = "mailstorage";

// Hands all tasks to the queue in one call. A missing settings database is an error and not a
// silent skip, since the callers run this before their commit and rely on the failure to stop it.
orvo::Error Queue(const Context& ctx, const std::string& method,
                  const std::vector<boost::json::value>& tasks) {
  auto s = settingsdb::Settings.load();
  if (!s) return trace::Error("no settings db");
  return trace::Trace(s->PutBGTasksToQueue(ctx, method, kModule, tasks));
}

}  // namespace

// Gives the folder name to put into a task. A folder of the user's own is known by its stored
// name; the name of a shared one is first translated through the shared folders settings.
orvo::Result<std::string> Folder::userName(const Context& ctx) {
  if (!Shared()) return name;
  auto full = shared_folders::SharedSubFolderToName(ctx, sdbPluginRoot, domain, name);
  if (!full) return trace::Failure(full);
  return full;
}

// Removes the \Deleted messages of this folder, or marks them and queues their removal when the
// background queue is on, and returns their message numbers.
orvo::Result<std::vector<std::uint64_t>> Folder::ExpungeReturnNums(const Context& ctx) {
  if (auto err = guard(ctx)) return Fail(err);
  const bool background = settingsdb::BgTasksQueueEnabled(ctx);
  auto recoveryOn = settings::IsRecoveryEnabled(domain);
  if (!recoveryOn) return trace::Failure(recoveryOn);
  // Without the queue the messages are gone once ExpungeFolder returns, so the recovery copies
  // come first and a failed copy stops the expunge. With the queue the copying is left to the
  // task, through MoveToRecovery.
  if (!background && *recoveryOn)
    if (auto n = CheckAllAndMoveMsgsToRecovery(ctx); !n) return trace::Failure(n);

  std::size_t batches = 0;
  // Stays empty when nothing is queued. It is declared outside the block because ExpungeFolder
  // calls it later; for the same reason the lambda holds its own copy of the folder name, whose
  // local is gone by then.
  sql::BeforeCommit queue;
  if (background) {
    auto folder = userName(ctx);
    if (!folder) return trace::Failure(folder);
    // The tasks are queued before the marks are committed: should queueing
    // fail, nothing is marked, and no message stays marked without a task
    // that removes it. A task claimed before the commit waits on the rows'
    // locks for its outcome; one whose marks were rolled back finds nothing
    // to do, since the tasks take only marked messages.
    queue = [&, folder = *folder](const std::vector<std::uint64_t>& ids) -> orvo::Error {
      std::vector<boost::json::value> tasks;
      // With batches of 1000, 2500 ids give tasks of 1000, 1000 and 500; the min keeps the last
      // range within the list. No ids give no tasks.
      for (std::size_t at = 0; at < ids.size(); at += sql::kDeleteBatch) {
        types::DeleteMessagesTask t;
        t.Folder = folder;
        t.Email = email;
        // The recovery setting as read at the expunge travels with the task.
        t.MoveToRecovery = *recoveryOn;
        t.MessagesIds.assign(ids.begin() + at,
                             ids.begin() + std::min(ids.size(), at + sql::kDeleteBatch));
        tasks.push_back(jc::ToValue(t));
      }
      batches = tasks.size();
      return trace::Trace(Queue(ctx, "delete_messages", tasks));
    };
  }
  auto res = sql::ExpungeFolder(ctx, *pools, domain, prefix, name, background, queue);
  if (!res) return trace::Failure(res);
  if (background)
    common::journal::Debug(fmt::format(
        "ExpungeReturnNums: marked {} messages for deletion: {} batches, recovery enabled - {}",
        res->ids.size(), batches, *recoveryOn));
  return std::move(res->nums);
}

// Copies the messages worth saving into the recovery folder and returns how many there were.
// Without ids the whole folder is considered, otherwise just the given messages.
orvo::Result<int> Folder::moveToRecovery(const Context& ctx,
                                         const std::optional<std::vector<std::uint64_t>>& ids) {
  auto uids = sql::RecoveryCandidates(ctx, *pools, domain, prefix, name, ids);
  if (!uids) return trace::Failure(uids);
  // Returns before the recovery folder is opened, so an expunge with nothing to save does not
  // touch it.
  if (uids->empty()) return 0;
  const int n = static_cast<int>(uids->size());
  auto recoveryName = settings::GetRecoveryUtf7Name(domain);
  if (!recoveryName) return trace::Failure(recoveryName);
  // The recovery folder is the user's own, also for a shared folder.
  auto dst = newFolder(ctx, sdbPluginRoot, *recoveryName, email, pools, userPrefix, domain);
  if (!dst) return trace::Failure(dst);
  // The candidates come back as UIDs, not as the row ids passed in, and are turned into a set for
  // the copy.
  if (auto err = CopyTo(ctx, set::IDs2Set(*uids), 0, 0, 0, *dst, true)) {
    common::journal::Debug(fmt::format("recovery copy of {} messages failed", n));
    return trace::Failure(err);
  }
  return n;
}

orvo::Result<int> Folder::CheckAllAndMoveMsgsToRecovery(const Context& ctx) {
  return moveToRecovery(ctx, std::nullopt);
}

// An empty list differs from the nullopt above: it selects no message, not the whole folder.
orvo::Result<int> Folder::CheckBatchAndMoveMsgsToRecovery(
    const Context& ctx, const std::vector<std::uint64_t>& candidatesIds) {
  return moveToRecovery(ctx, candidatesIds);
}

// Works on this folder's own table set, which may be the shared one, whereas the folder removals
// below use the user's tables.
orvo::Error Folder::RemoveDeletedMessages(const Context& ctx,
                                          const std::vector<std::uint64_t>& ids) {
  if (auto err = guard(ctx)) return err;
  return trace::Trace(sql::RemoveDeletedMessages(ctx, *pools, domain, prefix, ids));
}

// Takes the name the folder had before its removal and looks in the user's tables, so it does not
// matter which folder this object stands for.
orvo::Result<int> Folder::GetDeletedFolderMessagesCount(const Context& ctx,
                                                        const std::string& folderName) {
  if (auto err = guard(ctx)) return Fail(err);
  auto n = sql::GetDeletedFolderMessagesCount(ctx, *pools, domain, userPrefix, folderName);
  if (!n) return trace::Failure(n);
  return static_cast<int>(*n);
}

orvo::Error Folder::RemoveDeletedFolder(const Context& ctx, const std::string& folderName) {
  if (auto err = guard(ctx)) return err;
  return trace::Trace(sql::RemoveDeletedFolder(ctx, *pools, domain, userPrefix, folderName));
}

// Removes a folder at once, or marks it and queues the rest. For a shared subfolder it removes
// nothing and still reports success.
orvo::Error Folder::RemoveFolder(const Context& ctx, const std::string& folder, bool bgDelete) {
  if (auto err = guard(ctx)) return err;
  auto shared = shared_folders::NameIsSharedSubfolder(ctx, sdbPluginRoot, domain, folder);
  if (!shared) return trace::Trace(shared.error());
  if (shared->first) return {};
  if (!bgDelete) return trace::Trace(sql::DeleteFolder(ctx, *pools, domain, userPrefix, folder));
  // As with the expunge, the task is queued before the mark is committed.
  return trace::Trace(sql::MarkFolderAsDeleted(
      ctx, *pools, domain, userPrefix, folder, [&](const std::vector<std::uint64_t>&) {
        // The message ids passed in are not needed: the task names the folder and the user, and
        // the folder goes as one task.
        types::DeleteFolderTask t;
        t.Folder = folder;
        t.Email = email;
        return trace::Trace(Queue(ctx, "delete_folder", {jc::ToValue(t)}));
      }));
}

}  // namespace orvo::plugins::mailstorage::pgsql2::boxes
