/*
 * Forwards each migration-mode operation to the function of the same name in the sql namespace,
 * run on the pool in use. withPool fetches that pool, answers ErrNotOpen before the first
 * connection, and holds a share of the pool during the call, so a rebuild meanwhile cannot free
 * it. None of these operations runs the connection check, so after the server is lost they fail
 * with the pool's own error until a checked operation has rebuilt the pool.
 */
#include "internal/plugins/settingsdb/pgsql/sql/migration_mode.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"

namespace orvo::plugins::settingsdb::pgsql {

namespace trace = common::trace;

orvo::Error pgsqlSettingsDb::PutMigrationModeParams(const Context& ctx,
                                                    const types::MigrationMode& params) {
  return withPool([&](Pool& p) { return sql::PutMigrationModeParams(ctx, p, params); });
}

// A domain without a row gives an empty optional, not an error.
orvo::Result<std::optional<types::MigrationMode>> pgsqlSettingsDb::GetMigrationModeParams(
    const Context& ctx, const std::string& domain) {
  return withPool([&](Pool& p) { return sql::GetMigrationModeParams(ctx, p, domain); });
}

orvo::Error pgsqlSettingsDb::DeleteMigrationModeParams(const Context& ctx,
                                                       const std::string& domain) {
  return withPool([&](Pool& p) { return sql::DeleteMigrationModeParams(ctx, p, domain); });
}

// Unlike the other reads, this one fails with ErrNoRows when the domain has no row; an empty list
// means that the row exists.
orvo::Result<std::vector<std::string>> pgsqlSettingsDb::GetMigrationModeOtherServers(
    const Context& ctx, const std::string& domain) {
  return withPool([&](Pool& p) { return sql::GetMigrationModeOtherServers(ctx, p, domain); });
}

// A virtual domain that no row carries gives empty text without an error.
orvo::Result<std::string> pgsqlSettingsDb::GetMigrationModeDomainByVirtualDomain(
    const Context& ctx, const std::string& vdom) {
  return withPool(
      [&](Pool& p) { return sql::GetMigrationModeDomainByVirtualDomain(ctx, p, vdom); });
}

orvo::Result<std::string> pgsqlSettingsDb::GetMigrationModeVirtualDomain(
    const Context& ctx, const std::string& domain) {
  return withPool([&](Pool& p) { return sql::GetMigrationModeVirtualDomain(ctx, p, domain); });
}

orvo::Result<bool> pgsqlSettingsDb::MigrationModeEnabledForDomain(const Context& ctx,
                                                                  const std::string& domain) {
  return withPool([&](Pool& p) { return sql::MigrationModeEnabledForDomain(ctx, p, domain); });
}

orvo::Result<bool> pgsqlSettingsDb::LocalEmailInMigrationMode(const Context& ctx,
                                                              const std::string& domain,
                                                              const std::string& email) {
  return withPool([&](Pool& p) { return sql::LocalEmailInMigrationMode(ctx, p, domain, email); });
}

orvo::Result<std::vector<std::string>> pgsqlSettingsDb::GetMigrationModeEmails(
    const Context& ctx, const std::string& domain) {
  return withPool([&](Pool& p) { return sql::GetMigrationModeEmails(ctx, p, domain); });
}

}  // namespace orvo::plugins::settingsdb::pgsql
