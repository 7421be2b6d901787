// The per-domain rows of DKIM keys and of the CIDR access switch.
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"
#include "internal/plugins/settingsdb/pgsql/sql/domains.h"

namespace orvo::plugins::settingsdb::pgsql {

namespace trace = common::trace;

// Domain, key and selector are all strings, so swapped arguments still compile; keep this order
// down to the sql call.
orvo::Error pgsqlSettingsDb::SetDkimKeySelector(const Context& ctx, const std::string& domain,
                                                const std::string& key,
                                                const std::string& selector) {
  return withPool([&](Pool& p) { return sql::SetDkimKeySelector(ctx, p, domain, key, selector); });
}

// withPool hands back what the lambda returns, here a Result instead of a bare Error. What a
// domain without a row yields is decided in sql::GetDkimKeySelector; nothing is defaulted here.
orvo::Result<DkimKeySelector> pgsqlSettingsDb::GetDkimKeySelector(const Context& ctx,
                                                                  const std::string& domain) {
  return withPool([&](Pool& p) { return sql::GetDkimKeySelector(ctx, p, domain); });
}

// Leaves the CIDR switch of the domain to DeleteEnabledCidrAccess, so dropping a domain's settings
// takes both calls.
orvo::Error pgsqlSettingsDb::DeleteDkimKeySelector(const Context& ctx, const std::string& domain) {
  return withPool([&](Pool& p) { return sql::DeleteDkimKeySelector(ctx, p, domain); });
}

// The old name comes first and the new one second; the compiler cannot catch a swap.
orvo::Error pgsqlSettingsDb::MoveDkimKeySelector(const Context& ctx, const std::string& oldDomain,
                                                 const std::string& newDomain) {
  return withPool([&](Pool& p) { return sql::MoveDkimKeySelector(ctx, p, oldDomain, newDomain); });
}

orvo::Error pgsqlSettingsDb::SetEnabledCidrAccess(const Context& ctx, const std::string& domain,
                                                  bool enabled) {
  return withPool([&](Pool& p) { return sql::SetEnabledCidrAccess(ctx, p, domain, enabled); });
}

// The bool sits inside a Result, so test the Result for failure before reading the switch: a
// Result holding false is still a success.
orvo::Result<bool> pgsqlSettingsDb::GetEnabledCidrAccess(const Context& ctx,
                                                         const std::string& domain) {
  return withPool([&](Pool& p) { return sql::GetEnabledCidrAccess(ctx, p, domain); });
}

orvo::Error pgsqlSettingsDb::DeleteEnabledCidrAccess(const Context& ctx,
                                                     const std::string& domain) {
  return withPool([&](Pool& p) { return sql::DeleteEnabledCidrAccess(ctx, p, domain); });
}

}  // namespace orvo::plugins::settingsdb::pgsql
