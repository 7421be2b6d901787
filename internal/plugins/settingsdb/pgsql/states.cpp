/*
 * Connects the plugin's state and lock calls to the statements and the lock code, supplying the
 * current pool. State calls report errors to the caller, whereas the lock calls turn a failed ping
 * into an unsuccessful result with a debug entry. Both lock calls share lockTasks.
 */
#include "internal/plugins/settingsdb/pgsql/sql/states.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/locks/locks.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"

namespace orvo::plugins::settingsdb::pgsql {

namespace trace = common::trace;

orvo::Result<std::optional<types::State>> pgsqlSettingsDb::GetOrSetState(
    const Context& ctx, const std::string& name, const std::optional<boost::json::value>& data,
    const std::function<bool(const std::optional<types::State>&)>& needSet) {
  return withPool([&](Pool& p) { return sql::GetOrSetState(ctx, p, name, data, needSet); });
}

DistributedLockResult pgsqlSettingsDb::DistributedLock(const Context& ctx,
                                                       const std::string& label) {
  // The caller cannot tell an unreachable database from a label held by another node: both come
  // back with Successful false.
  if (auto err = ping(ctx)) {
    common::journal::Debug(trace::Trace(err));
    return {};
  }
  return locks::DistributedLock(ctx, pool.load(), label, lockTasks);
}

DistributedLockResult pgsqlSettingsDb::WaitDistributedLock(const Context& ctx,
                                                           const std::string& label) {
  // A failed ping returns at once, without waiting or retrying.
  if (auto err = ping(ctx)) {
    common::journal::Debug(trace::Trace(err));
    return {};
  }
  return locks::WaitDistributedLock(ctx, pool.load(), label, lockTasks);
}

}  // namespace orvo::plugins::settingsdb::pgsql
