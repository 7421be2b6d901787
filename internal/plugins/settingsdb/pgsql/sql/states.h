// Named shared states of the settings database: a row per name with the
// time of its last write and an optional JSON text. Distributed locks keep
// their leases in the same rows.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "internal/common/context.h"
#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/trace/error.h"
#include "internal/types/directory.h"

namespace orvo::plugins::settingsdb::pgsql::sql {

using Time = std::chrono::system_clock::time_point;

// Decides from the state as read (none: no row) whether to write it now.
using NeedSetFunc = std::function<bool(const std::optional<types::State>&)>;

// Reads the state under a row lock and, when needSet is given and answers
// true, writes it in the same transaction: ts becomes the database's now(),
// data the JSON text of data (SQL null when none), a missing row is
// inserted. Returns the state as it was before any write.
// When written is given, it receives the time stamp written (left alone when
// nothing was).
orvo::Result<std::optional<types::State>> GetOrSetState(
    const common::Context& ctx, common::dbi::pgpool::Pool& pool, const std::string& name,
    const std::optional<boost::json::value>& data, const NeedSetFunc& needSet,
    Time* written = nullptr);

// Moves the time stamp of the state to the database's now() only while it is
// still ts (the row this writer wrote last); returns the new stamp, or none
// when the row is gone or another writer has written it since.
orvo::Result<std::optional<Time>> RenewState(const common::Context& ctx,
                                             common::dbi::pgpool::Pool& pool,
                                             const std::string& name, Time ts);

// Deletes the state of that name; a missing one is no error.
orvo::Error DeleteState(const common::Context& ctx, common::dbi::pgpool::Pool& pool,
                        const std::string& name);
// Deletes it only while its time stamp is still ts.
orvo::Error DeleteStateAt(const common::Context& ctx, common::dbi::pgpool::Pool& pool,
                          const std::string& name, Time ts);

}  // namespace orvo::plugins::settingsdb::pgsql::sql
