// Distributed locks over the rows of the states table: a node holds a lock
// while it refreshes the row's time stamp every second, and any node may take
// a row whose time stamp is more than LeaseTime old by the database's clock.
// The stamp a holder wrote last is its mark: it refreshes and deletes only a
// row that still carries it, so a holder that was stopped past its lease
// learns that it has lost the lock and never touches its successor's row.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/common/context.h"
#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/task.h"
#include "internal/plugins/settingsdb/plugin.h"

namespace orvo::plugins::settingsdb::pgsql::locks {

using Pool = common::dbi::pgpool::Pool;

// A lock row older than this (strictly) may be taken over.
inline constexpr std::chrono::seconds LeaseTime{5};
inline constexpr std::chrono::seconds KeepAliveInterval{1};
// The holder gives up the lease when it has not renewed it for this long,
// counted from the start of its last successful refresh, so that its work
// has ended before another node may take the row.
inline constexpr std::chrono::seconds RenewLimit{4};

// The keep-alive tasks of the locks taken through one plugin object. Its
// end releases the locks still held and waits for their tasks.
class Tasks {
 public:
  Tasks();
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs fn as a task; stopped ends when this object goes.
  void Go(std::function<void(const common::Context& stopped)> fn);

 private:
  common::Context stopped_;
  common::CancelFunc stop_;
  common::TaskGroup group_;
};

// Whether a lock row written at ts is free at the database time now.
bool LeaseLapsed(Time ts, Time now);

// Takes the label's row when it is free, in one transaction; false also
// when the database cannot be asked (written to the debug log).
bool canProcess(const common::Context& ctx, Pool& pool, const std::string& label);

// One attempt. When taken, the keep-alive task runs in tasks until the lock
// is released or ctx ends.
DistributedLockResult DistributedLock(const common::Context& ctx, std::shared_ptr<Pool> pool,
                                      const std::string& label, Tasks& tasks);
// An attempt every second, the first one second after the call, until the
// lock is taken or ctx ends.
DistributedLockResult WaitDistributedLock(const common::Context& ctx, std::shared_ptr<Pool> pool,
                                          const std::string& label, Tasks& tasks);

}  // namespace orvo::plugins::settingsdb::pgsql::locks
