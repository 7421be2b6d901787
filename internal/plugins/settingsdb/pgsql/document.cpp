/*
 * Passes the settings document to and from the sql layer as one string, without parsing or
 * checking it. Its time is read by a separate call, so a store in between can pair one text with
 * another's time.
 */
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"
#include "internal/plugins/settingsdb/pgsql/sql/sql.h"

namespace orvo::plugins::settingsdb::pgsql {

namespace trace = common::trace;

orvo::Error pgsqlSettingsDb::StoreSettings(const common::Context& ctx, const std::string& data) {
  return withPool([&](Pool& p) { return sql::StoreSettings(ctx, p, data); });
}

orvo::Result<std::string> pgsqlSettingsDb::LoadSettings(const common::Context& ctx) {
  return withPool([&](Pool& p) { return sql::LoadSettings(ctx, p); });
}

orvo::Result<Time> pgsqlSettingsDb::GetSettingsTS(const common::Context& ctx) {
  return withPool([&](Pool& p) { return sql::GetSettingsTS(ctx, p); });
}

}  // namespace orvo::plugins::settingsdb::pgsql
