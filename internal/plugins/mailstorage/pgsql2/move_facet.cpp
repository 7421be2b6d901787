// Moving a mailbox to another storage database of its domain.
#include <fmt/format.h>

#include <mutex>
#include <set>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/admin/transfer.h"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"
#include "internal/plugins/settingsdb/cluster_status.h"
#include "internal/plugins/settingsdb/task_progress.h"

namespace orvo::plugins::mailstorage::pgsql2 {

namespace trace = common::trace;
namespace journal = common::journal;

namespace {

std::string changeStorageKey(const std::string& domain, const std::string& email) {
  return fmt::format("{}|{}|ChangeStorageInfo|{}", KeyRoot, domain, email);
}

// The moves of this process asked to stop, by their key.
class StopRequests {
 public:
  void Add(const std::string& key) {
    std::lock_guard lk(mx);
    keys.insert(key);
  }
  void Remove(const std::string& key) {
    std::lock_guard lk(mx);
    keys.erase(key);
  }
  bool Has(const std::string& key) {
    std::lock_guard lk(mx);
    return keys.contains(key);
  }

 private:
  std::mutex mx;
  std::set<std::string> keys;
};
StopRequests& Stops() {
  static StopRequests s;
  return s;
}

// Whether the record says stopped: asked here, or by another node.
bool stopRecorded(const Context& ctx, const std::string& key) {
  // The local set is asked first, which saves reading the record. If no record comes back, the
  // move counts as not stopped and goes on.
  if (Stops().Has(key)) return true;
  auto info = settingsdb::getTaskWithProgressInfo(ctx, key);
  // The record holds its error as text, so the stop is recognised by comparing texts, and only
  // while the record is inactive.
  return info && !info->Active && info->Error == admin::ErrStoppedOnDemand.Text();
}

}  // namespace

// Does the checks and preparation that must succeed before the mailbox is held back for the move.
// The rename entry is added last, so a failure in an earlier step leaves none behind; the job in
// StartChangeStorage removes it later.
orvo::Error pgStorage::PrepareChangeStorage(const Context& ctx, const std::string& domain,
                                            const std::string& email,
                                            const std::string& newAccessKey) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  (*p)->ResetCache(domain);
  auto dst = (*p)->GetByAccessKey(ctx, domain, newAccessKey);
  if (!dst) return trace::Trace(dst.error());
  const auto prefix = tools::GetPrefix(email);
  inboxDefaultsCache->Delete(prefix);
  // Without this, PrepareInbox could answer from the cache and leave the source tables unchecked
  // before the move.
  migrate::DeleteMigratedCache(prefix);
  if (auto err = PrepareInbox(ctx, domain, email)) return trace::Trace(err);
  auto src = (*p)->Get(ctx, domain, prefix);
  if (!src) return trace::Trace(src.error());
  if (pool::Pool::ConnsIsEqual(*src, *dst)) return trace::Trace(admin::ErrSameConn);
  if (auto err = admin::PrepareTarget(ctx, *dst, prefix)) return trace::Trace(err);
  const auto key = changeStorageKey(domain, email);
  // A stop request left from an earlier move has the same key and would end the new one at its
  // first check.
  Stops().Remove(key);
  settingsdb::TaskWithProgressInfo info;
  info.Active = true;
  if (auto err = settingsdb::setTaskWithProgressInfo(ctx, key, info)) return trace::Trace(err);
  return trace::Trace(settingsdb::AddMailboxRename(ctx, email));
}

orvo::Error pgStorage::StartChangeStorage(const Context& rootCtx, const std::string& domain,
                                          const std::string& email, const std::string& newAccessKey,
                                          bool dropOnError) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  (*p)->ResetCache(domain);
  const auto prefix = tools::GetPrefix(email);
  inboxDefaultsCache->Delete(prefix);
  migrate::DeleteMigratedCache(prefix);
  const auto key = changeStorageKey(domain, email);
  Stops().Remove(key);
  auto setProgress = settingsdb::PrepareTaskWithProgress(key, nullptr);
  // The job captures copies, and a shared pointer to the pools, so it depends neither on this
  // call's locals nor on the plugin object.
  auto job = [rootCtx, pools = *p, domain, email, prefix, newAccessKey, dropOnError, key,
              setProgress]() -> orvo::Error {
    orvo::Error err = admin::ChangeStorage(rootCtx, *pools, domain, prefix, newAccessKey,
                                           setProgress, [&] { return stopRecorded(rootCtx, key); });
    // A failure here becomes the error of the move, although the mailbox itself has been moved by
    // then.
    if (!err) err = settingsdb::SetMultiStorageResetTime(rootCtx, domain);
    // A move stopped on demand or cut off by the end of the pass left the
    // mailbox whole in its source: nothing keeps it from its users then.
    const bool stopped = err && trace::Is(err, admin::ErrStoppedOnDemand);
    const bool cutOff = err && rootCtx.Done();
    // Once rootCtx has ended, calls made under it can no longer succeed, so the clean-up after a
    // cut-off gets ten seconds of its own.
    auto [late, cancel] =
        common::WithTimeout(common::Context::Background(), std::chrono::seconds(10));
    const Context& c = cutOff ? late : rootCtx;
    // The one case that keeps the rename entry is an ordinary failure with dropOnError false: the
    // copy breaks, nobody asked for a stop and rootCtx is still alive.
    if (!err || dropOnError || stopped || cutOff)
      if (auto e = settingsdb::RemoveMailboxRename(c, email)) journal::Debug(trace::Trace(e));
    if (cutOff) {
      // The end report under the pass's context cannot be written any more.
      settingsdb::TaskWithProgressInfo info;
      info.Error = trace::UnTrace(err).Text();
      if (auto e = settingsdb::setTaskWithProgressInfo(late, key, info))
        journal::Debug(trace::Trace(e));
    }
    cancel();
    Stops().Remove(key);
    return err;
  };
  return trace::Trace(settingsdb::StartTaskWithProgress(rootCtx, job, setProgress));
}

orvo::Error pgStorage::DropChangeStorage(const Context& rootCtx, const std::string& domain,
                                         const std::string& email) {
  const auto key = changeStorageKey(domain, email);
  // The local request reaches a job in this process even if writing the record fails; the record
  // carries the stop to a job on another node. Nothing here waits for the move to end, as the job
  // notices the stop when ChangeStorage next calls its check.
  Stops().Add(key);
  settingsdb::TaskWithProgressInfo info;
  info.Error = admin::ErrStoppedOnDemand.Text();
  return trace::Trace(settingsdb::setTaskWithProgressInfo(rootCtx, key, info));
}

orvo::Result<settingsdb::TaskWithProgressInfo> pgStorage::GetChangeStorageInfo(
    const Context& ctx, const std::string& domain, const std::string& email) {
  auto info = settingsdb::GetTaskWithProgressInfo(ctx, changeStorageKey(domain, email));
  if (!info) return trace::Failure(info);
  return info;
}

}  // namespace orvo::plugins::mailstorage::pgsql2
