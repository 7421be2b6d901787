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

bool canProcess(const Context& ctx, Pool& pool, const std::string& label) {
  bool free = false;
  auto read =
      sql::GetOrSetState(ctx, pool, label, std::nullopt, [&](const std::optional<types::State>& s) {
        free = !s || LeaseLapsed(s->TS, s->Now);
        return free;
      });
  if (!read) {
    journal::Debug(
        fmt::format("lock '{}'. can_process db query failed: {}", label, read.error().Text()));
    return false;
  }
  return free;
}

namespace {

// Refreshes the row once a second until the lease context ends. A refresh
// that fails, or that has not succeeded within RenewLimit of the start of the
// last good one, ends the lease context: the holder learns that the lease is
// gone while the row still keeps other nodes out for the rest of LeaseTime.
// Returns whether the lease was lost that way.
bool loopKeepAlive(const Context& lease, const common::CancelFunc& endLease, Pool& pool,
                   const std::string& label, Clock::time_point lastStart) {
  auto next = Clock::now();
  for (;;) {
    next += KeepAliveInterval;
    if (lease.WaitUntil(next)) return false;
    auto start = Clock::now();
    auto [attempt, cancel] = common::WithDeadline(lease, lastStart + RenewLimit);
    auto r = sql::GetOrSetState(attempt, pool, label, std::nullopt,
                                [](const std::optional<types::State>&) { return true; });
    cancel();
    if (r) {
      lastStart = start;
      continue;
    }
    if (lease.Done()) return false;
    journal::Debug(fmt::format("{}. loop_keep_alive db query failed: {}", label, r.error().Text()));
    endLease();
    return true;
  }
}

// Deletes the row after a release; after the end of ctx, or a lost lease,
// the row is left to lapse.
void removeLock(const Context& ctx, Pool& pool, const std::string& label) {
  if (ctx.Done()) return;
  if (auto err = sql::DeleteState(ctx, pool, label)) journal::Debug(trace::Trace(err));
}

DistributedLockResult hold(const Context& ctx, std::shared_ptr<Pool> pool, const std::string& label,
                           Tasks& tasks, Clock::time_point takenAt) {
  auto [lease, endLease] = common::WithCancel(ctx);
  // The removal follows the keep-alive in the same task: a refresh still
  // running when the lock is released could otherwise write the row again
  // after it was deleted.
  tasks.Go([ctx, lease, endLease, pool, label, takenAt](const Context& stopped) {
    common::CancelGuard release(stopped, [endLease] { endLease(); });
    if (!loopKeepAlive(lease, endLease, *pool, label, takenAt)) removeLock(ctx, *pool, label);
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
  if (!canProcess(ctx, *pool, label)) return {};
  return hold(ctx, std::move(pool), label, tasks, start);
}

DistributedLockResult WaitDistributedLock(const Context& ctx, std::shared_ptr<Pool> pool,
                                          const std::string& label, Tasks& tasks) {
  auto next = Clock::now();
  for (;;) {
    next += KeepAliveInterval;
    if (ctx.WaitUntil(next)) return {};
    auto start = Clock::now();
    if (canProcess(ctx, *pool, label)) return hold(ctx, std::move(pool), label, tasks, start);
  }
}

}  // namespace orvo::plugins::settingsdb::pgsql::locks
