/*
 * Reads the cluster status as one JSON text decoded into ClusterStatusData, and writes it one key
 * at a time, so a writer need not load the status first. The setters for plain text and times go
 * through withPool, while the two that store structures share SetJSONKey, which encodes the value
 * before it touches the database. An Error that tests true is a failure, and an empty one is
 * success.
 */
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"
#include "internal/plugins/settingsdb/pgsql/sql/sql.h"

namespace orvo::plugins::settingsdb::pgsql {

namespace trace = common::trace;
namespace jsoncodec = common::jsoncodec;

// The ping comes before currentPool because it may replace the pool through connect. A text that
// does not decode is returned as an error, never as a half-filled status.
orvo::Result<ClusterStatusData> pgsqlSettingsDb::GetClusterStatus(const common::Context& ctx) {
  if (auto err = ping(ctx)) return trace::Failure(err);
  auto p = currentPool();
  if (!p) return trace::Failure(p);
  auto data = sql::GetClusterStatusData(ctx, **p);
  if (!data) return trace::Failure(data);
  ClusterStatusData status;
  if (auto err = jsoncodec::Unmarshal(*data, status)) return trace::Failure(err);
  return status;
}

// The time comes from this process's clock, not from the database's.
orvo::Error pgsqlSettingsDb::SetLastRestartTS(const common::Context& ctx) {
  return withPool([&](Pool& p) {
    return sql::SetClusterStatusText(ctx, p, "last_restart_ts",
                                     ClusterTimeText(std::chrono::system_clock::now()));
  });
}

orvo::Error pgsqlSettingsDb::SetMultiStorageResetTime(const common::Context& ctx,
                                                      const std::string& domain) {
  return withPool([&](Pool& p) {
    return sql::SetClusterStatusResetTime(ctx, p, domain,
                                          ClusterTimeText(std::chrono::system_clock::now()));
  });
}

orvo::Error pgsqlSettingsDb::SetJWTSigningKey(const common::Context& ctx, const std::string& key) {
  return withPool(
      [&](Pool& p) { return sql::SetClusterStatusText(ctx, p, "jwt_signing_key", key); });
}

namespace {
// Takes the pool as a Result, so callers can pass currentPool() directly and its error comes out
// here. A value that cannot be encoded returns before anything is written.
template <class T>
orvo::Error SetJSONKey(const common::Context& ctx,
                       orvo::Result<std::shared_ptr<common::dbi::pgpool::Pool>> p,
                       std::string_view key, const T& value) {
  if (!p) return trace::Trace(p.error());
  auto json = jsoncodec::Marshal(value);
  if (!json) return trace::Trace(json.error());
  return trace::Trace(sql::SetClusterStatusJSON(ctx, **p, key, *json));
}
}  // namespace

orvo::Error pgsqlSettingsDb::SetRenamingProcesses(const common::Context& ctx,
                                                  const RenamingProcesses& rp) {
  return SetJSONKey(ctx, currentPool(), "renaming_processes", rp);
}

orvo::Error pgsqlSettingsDb::SetSettingsDBParams(const common::Context& ctx,
                                                 const config::SettingsDB& params) {
  return SetJSONKey(ctx, currentPool(), "settingsdb_params", params);
}

}  // namespace orvo::plugins::settingsdb::pgsql
