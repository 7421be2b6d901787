// Statements of the settings database, each run on the pool it is given.
// Errors come back traced.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/common/context.h"
#include "internal/common/dbi/dt/expr.h"
#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/trace/error.h"

namespace orvo::plugins::settingsdb::pgsql::sql {

using common::Context;
using common::dbi::dt::DC;
using common::dbi::dt::DelCol;
using common::dbi::dt::L;
using common::dbi::dt::TabName;
using common::dbi::gq::Q;
using common::dbi::pgpool::Pool;
using Time = std::chrono::system_clock::time_point;

// The settings document: the one row of settings_v2.

// Makes sure the row exists; an existing row keeps its document and time.
orvo::Error InitSettingsV2(const Context& ctx, Pool& pool);
// Replaces the document; the row's time becomes the database's now().
orvo::Error StoreSettings(const Context& ctx, Pool& pool, std::string_view data);
// The document as the database renders it.
orvo::Result<std::string> LoadSettings(const Context& ctx, Pool& pool);
// The time of the last store.
orvo::Result<Time> GetSettingsTS(const Context& ctx, Pool& pool);

// The cluster status: one JSON object in the one row of cluster_status. Each
// writer replaces (or adds) one key and keeps the others.

orvo::Result<std::string> GetClusterStatusData(const Context& ctx, Pool& pool);
// key's value becomes the JSON string of text.
orvo::Error SetClusterStatusText(const Context& ctx, Pool& pool, std::string_view key,
                                 std::string_view text);
// key's value becomes the JSON document json.
orvo::Error SetClusterStatusJSON(const Context& ctx, Pool& pool, std::string_view key,
                                 std::string_view json);
// Sets domain to the JSON string of text inside the object under
// domain_multistorage_reset_time, making that object when it is missing.
orvo::Error SetClusterStatusResetTime(const Context& ctx, Pool& pool, std::string_view domain,
                                      std::string_view text);

}  // namespace orvo::plugins::settingsdb::pgsql::sql
