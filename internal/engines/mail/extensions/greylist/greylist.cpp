/*
 * Keeps pairs of address and sender in two database lists and expires them in the background. A
 * pair enters the grey list, moves to the white list and has its time renewed there. Creating a
 * handle also asks the process-wide Cleaner to start a removal, which runs Clean on its own
 * thread. Two guards limit that work: the Cleaner's mutex-protected state within this process, and
 * a distributed lock with a stored time stamp between nodes.
 */
#include "internal/engines/mail/extensions/greylist/greylist.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/settings_v2/settings.h"

#include <condition_variable>

namespace orvo::engines::mail::extensions::greylist {

namespace trace = common::trace;
namespace journal = common::journal;
namespace sdb = plugins::settingsdb;
using common::Clock;
using settings_v2::S;

namespace {

const orvo::Error ErrNoSettingsDB = orvo::NewError("settings database is not open");

// The returned pointer keeps the plugin usable for its holder even when Settings is set to null
// meanwhile, as happens when the process ends during a removal.
orvo::Result<sdb::PluginPtr> DB() {
  auto p = sdb::Settings.load();
  if (!p) return trace::Failure(ErrNoSettingsDB);
  return p;
}

// A caller can't tell a failed look-up from an absent pair.
bool Contains(const Context& ctx, std::string_view list, const std::string& item) {
  auto db = DB();
  if (!db) {
    journal::Debug(trace::Trace(db.error()));
    return false;
  }
  auto in = (*db)->ListContainsItem(ctx, std::string(list), item);
  if (!in) {
    journal::Debug(trace::Trace(in.error()));
    return false;
  }
  return *in;
}

// Deletes the items of the list that are at least lifetime old. Items are
// read one by one; the context (the lock's lease) ends the walk.
orvo::Error RemoveOlder(const Context& ctx, const sdb::PluginPtr& db, std::string_view list,
                        std::chrono::seconds lifetime) {
  auto items = db->GetListItems(ctx, std::string(list), std::nullopt, std::nullopt, std::nullopt);
  if (!items) return trace::Trace(items.error());
  const auto now = std::chrono::system_clock::now();
  for (const auto& item : items->Items) {
    if (auto err = ctx.Err()) return trace::Trace(err);
    auto at = db->GetItemListedAt(ctx, std::string(list), item);
    if (!at) return trace::Trace(at.error());
    // An item without a time is kept. With a lifetime of 24 hours, one listed 25 hours ago goes
    // and one listed 23 hours ago stays. The time is read just before this test, so a pair renewed
    // since the list was read survives.
    if (!*at || now - **at < lifetime) continue;
    if (auto err = db->DeleteItemFromList(ctx, std::string(list), {item})) return trace::Trace(err);
  }
  return {};
}

// Declared early because the Cleaner's task calls it. nextIn must not be null; it is set before
// anything can fail, so callers may pass an uninitialized duration.
orvo::Error Clean(const Context& ctx, Clock::duration* nextIn);

// The task that removes expired items away from the sessions: one at a time
// per process; it ends at the end of the process at the latest.
class Cleaner {
 public:
  ~Cleaner() {
    // The task takes the lock when it ends, so it is joined without it, or
    // the end of the process would wait for ever on a running removal.
    std::jthread task;
    {
      std::lock_guard lk(mu_);
      task = std::move(task_);
    }
    if (task.joinable()) {
      task.request_stop();
      task.join();
    }
  }
  void Start() {
    std::lock_guard lk(mu_);
    // Until the removal this node saw last is due again, nobody's is.
    if (running_ || Clock::now() < notBefore_) return;
    // A finished task stays joinable until joined. Joining under the mutex can't deadlock:
    // running_ is false, so the task has already passed its last use of mu_.
    if (task_.joinable()) task_.join();
    running_ = true;
    task_ = std::jthread([this](std::stop_token stop) {
      auto [ctx, cancel] = common::WithCancel(Context::Background());
      // A stop request on the thread becomes a cancelled context, which is what the removal loop
      // checks between items.
      std::stop_callback onStop(stop, [cancel] { cancel(); });
      Clock::duration next;
      if (auto err = Clean(ctx, &next)) journal::Debug(trace::Trace(err));
      {
        // Both fields change under one lock, so Start never sees the task ended with the old due
        // time. After a failure next is zero, and the following Start may try again at once.
        std::lock_guard lk2(mu_);
        running_ = false;
        notBefore_ = Clock::now() + next;
      }
      cv_.notify_all();
    });
  }
  // A removal still running sets notBefore_ again when it ends, so call Wait first if the reset
  // has to last.
  void Forget() {
    std::lock_guard lk(mu_);
    notBefore_ = {};
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return !running_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  Clock::time_point notBefore_{};
  std::jthread task_;
};

// Built on first use and destroyed at process exit, where the destructor stops a running task.
Cleaner& TheCleaner() {
  static Cleaner c;
  return c;
}

}  // namespace

std::string Item(const std::string& ip, const std::string& sender) {
  return fmt::format("{},{}", ip, sender);
}

bool Greylist::Whitelisted(const Context& ctx, const std::string& ip,
                           const std::string& sender) const {
  return Contains(ctx, kWhitelisted, Item(ip, sender));
}

bool Greylist::Greylisted(const Context& ctx, const std::string& ip,
                          const std::string& sender) const {
  return Contains(ctx, kGreylisted, Item(ip, sender));
}

orvo::Error Greylist::AddInGrey(const Context& ctx, const std::string& ip,
                                const std::string& sender) const {
  auto db = DB();
  if (!db) return trace::Trace(db.error());
  return trace::Trace((*db)->PutItemToList(ctx, std::string(kGreylisted), Item(ip, sender)));
}

orvo::Error Greylist::MoveToWhitelist(const Context& ctx, const std::string& ip,
                                      const std::string& sender) const {
  auto db = DB();
  if (!db) return trace::Trace(db.error());
  const std::string item = Item(ip, sender);
  // Inserting first means a failure between the two steps leaves the pair in both lists rather
  // than in neither.
  if (auto err = (*db)->PutItemToList(ctx, std::string(kWhitelisted), item))
    return trace::Trace(err);
  return trace::Trace((*db)->DeleteItemFromList(ctx, std::string(kGreylisted), {item}));
}

// Expiry counts from this time, so a pair that keeps sending doesn't age out of the white list.
orvo::Error Greylist::RefreshWhitelist(const Context& ctx, const std::string& ip,
                                       const std::string& sender) const {
  auto db = DB();
  if (!db) return trace::Trace(db.error());
  return trace::Trace((*db)->RefreshListItemListedAt(ctx, std::string(kWhitelisted),
                                                     Item(ip, sender),
                                                     std::chrono::system_clock::now()));
}

namespace {

// One removal; *nextIn tells how long until the next one is due, as far as
// this node can tell (zero when it cannot).
orvo::Error Clean(const Context& ctx, Clock::duration* nextIn) {
  *nextIn = Clock::duration::zero();
  auto db = DB();
  if (!db) return {};
  auto lock = (*db)->DistributedLock(ctx, std::string(kCleanLock));
  // Another holder of the lock is no error; nextIn stays zero, so this process asks again at the
  // next start.
  if (!lock.Successful) return {};
  // Releases the lock on every return below, including the error paths.
  struct Release {
    sdb::UnlockFunc f;
    ~Release() {
      if (f) f();
    }
  } release{lock.Unlock};
  const Context work = lock.Lease ? *lock.Lease : ctx;

  auto last = (*db)->GetOrSetState(work, std::string(kLastClean), std::nullopt, nullptr);
  if (!last) {
    journal::Debug(trace::Trace(last.error()));
    return {};
  }
  const auto interval =
      std::chrono::seconds(S->SMTP.GreyList.CleanExpiredGreyRecordsIntervalSec.Get());
  // Without a stored state the removal is due at once.
  if (*last) {
    const auto now = (*last)->Now.time_since_epoch().count() ? (*last)->Now
                                                             : std::chrono::system_clock::now();
    const auto since = now - (*last)->TS;
    // With an interval of 300 seconds and a stamp 100 seconds old, nextIn becomes 200 seconds and
    // nothing is removed.
    if (since < interval) {
      *nextIn = std::chrono::duration_cast<Clock::duration>(interval - since);
      return {};
    }
  }
  if (auto err = RemoveOlder(work, *db, kGreylisted,
                             std::chrono::hours(S->SMTP.GreyList.RecordLifetimeHours.Get())))
    return trace::Trace(err);
  if (auto err =
          RemoveOlder(work, *db, kWhitelisted,
                      std::chrono::hours(S->SMTP.GreyList.WhitelistRecordLifetimeHours.Get())))
    return trace::Trace(err);
  // The stamp is renewed only after both lists were walked without error, so a removal that broke
  // off stays due. If the stamp itself fails, this process still waits a full interval.
  auto stamp = (*db)->GetOrSetState(work, std::string(kLastClean), std::nullopt,
                                    [](const std::optional<types::State>&) { return true; });
  if (!stamp) journal::Debug(trace::Trace(stamp.error()));
  *nextIn = interval;
  return {};
}

}  // namespace

// Runs on the caller's thread and bypasses the Cleaner's due time; only the distributed lock and
// the stored stamp hold it back.
orvo::Error CleanExpired(const Context& ctx) {
  Clock::duration next;
  return trace::Trace(Clean(ctx, &next));
}

// The caller's context is left unused because the removal may outlive the session that started it.
orvo::Result<Greylist> NewGreylist(const Context&) {
  auto db = DB();
  if (!db) return trace::Failure(db);
  TheCleaner().Start();
  return Greylist{};
}

void WaitCleaner() { TheCleaner().Wait(); }

void ForgetCleanTime() { TheCleaner().Forget(); }

}  // namespace orvo::engines::mail::extensions::greylist
