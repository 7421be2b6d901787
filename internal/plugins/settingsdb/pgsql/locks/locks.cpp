#include "internal/plugins/settingsdb/pgsql/locks/locks.h"

#include <fmt/format.h>

#include <tuple>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/sql/states.h"

namespace orvo::plugins::settingsdb::pgsql::locks {

namespace journal = common::journal;
namespace trace = common::trace;
using common::Clock;
using common::Context;

bool LeaseLapsed(Time ts, Time now) { return now - ts > LeaseTime; }

namespace {

// Takes the label's row when it is free; the time stamp written is the
// holder's mark on the row, which its refreshes and its release look for.
std::optional<Time> takeLease(const Context& ctx, Pool& pool, const std::string& label) {
  bool free = false;
  Time written{};
  auto read = sql::GetOrSetState(
      ctx, pool, label, std::nullopt,
      [&](const std::optional<types::State>& s) {
        free = !s || LeaseLapsed(s->TS, s->Now);
        return free;
      },
      &written);
  if (!read) {
    journal::Debug(
        fmt::format("lock '{}'. can_process db query failed: {}", label, read.error().Text()));
    return std::nullopt;
  }
  if (!free) return std::nullopt;
  return written;
}

}  // namespace

bool canProcess(const Context& ctx, Pool& pool, const std::string& label) {
  return takeLease(ctx, pool, label).has_value();
}

namespace {

// Refreshes the row once a second until the lease context ends. Only the
// row this holder wrote is refreshed: a row that is gone or was written by
// another node (this holder was stopped past its lease and the lock was
// taken over) ends the lease, and nothing is written. A refresh that fails,
// or that has not succeeded within RenewLimit of the start of the last good
// one, ends the lease as well: the holder learns that the lease is gone
// while the row still keeps other nodes out for the rest of LeaseTime.
// Returns the holder's last stamp when the lease ended by its context, none
// when it was lost.
std::optional<Time> loopKeepAlive(const Context& lease, const common::CancelFunc& endLease,
                                  Pool& pool, const std::string& label, Time mark,
                                  Clock::time_point lastStart) {
  auto next = Clock::now();
  for (;;) {
    next += KeepAliveInterval;
    if (lease.WaitUntil(next)) return mark;
    auto start = Clock::now();
    auto [attempt, cancel] = common::WithDeadline(lease, lastStart + RenewLimit);
    auto r = sql::RenewState(attempt, pool, label, mark);
    cancel();
    if (r && *r) {
      mark = **r;
      lastStart = start;
      continue;
    }
    if (lease.Done()) return mark;
    if (r)
      journal::Debug(fmt::format("{}. loop_keep_alive: the lock was taken over", label));
    else
      journal::Debug(
          fmt::format("{}. loop_keep_alive db query failed: {}", label, r.error().Text()));
    endLease();
    return std::nullopt;
  }
}

// Deletes the holder's row after a release; after the end of ctx, or a lost
// lease, the row is left to lapse. A row another node has written since is
// not touched.
void removeLock(const Context& ctx, Pool& pool, const std::string& label, Time mark) {
  if (ctx.Done()) return;
  if (auto err = sql::DeleteStateAt(ctx, pool, label, mark)) journal::Debug(trace::Trace(err));
}

DistributedLockResult hold(const Context& ctx, std::shared_ptr<Pool> pool, const std::string& label,
                           Tasks& tasks, Time mark, Clock::time_point takenAt) {
  auto [lease, endLease] = common::WithCancel(ctx);
  // The removal follows the keep-alive in the same task: a refresh still
  // running when the lock is released could otherwise write the row again
  // after it was deleted.
  tasks.Go([ctx, lease, endLease, pool, label, mark, takenAt](const Context& stopped) {
    common::CancelGuard release(stopped, [endLease] { endLease(); });
    if (auto last = loopKeepAlive(lease, endLease, *pool, label, mark, takenAt))
      removeLock(ctx, *pool, label, *last);
  });
  return {[endLease] { endLease(); }, true, lease};
}

}  // namespace

Tasks::Tasks() : stopped_(Context::Background()) {
  std::tie(stopped_, stop_) = common::WithCancel(Context::Background());
}

Tasks::~Tasks() {
  stop_();
  group_.Wait();
}

void Tasks::Go(std::function<void(const Context& stopped)> fn) {
  group_.Go([fn = std::move(fn), stopped = stopped_] { fn(stopped); });
}

DistributedLockResult DistributedLock(const Context& ctx, std::shared_ptr<Pool> pool,
                                      const std::string& label, Tasks& tasks) {
  auto start = Clock::now();
  auto mark = takeLease(ctx, *pool, label);
  if (!mark) return {};
  return hold(ctx, std::move(pool), label, tasks, *mark, start);
}

DistributedLockResult WaitDistributedLock(const Context& ctx, std::shared_ptr<Pool> pool,
                                          const std::string& label, Tasks& tasks) {
  auto next = Clock::now();
  for (;;) {
    next += KeepAliveInterval;
    if (ctx.WaitUntil(next)) return {};
    auto start = Clock::now();
    if (auto mark = takeLease(ctx, *pool, label))
      return hold(ctx, std::move(pool), label, tasks, *mark, start);
  }
}

}  // namespace orvo::plugins::settingsdb::pgsql::locks
