// The session operations of the web logins: each a direct call of its
// statement on the plugin's pool.
#include <chrono>

#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"
#include "internal/plugins/settingsdb/pgsql/sql/auth_sessions.h"

namespace orvo::plugins::settingsdb::pgsql {

namespace trace = common::trace;

// Expired sessions count too until they are deleted, because the statement filters by email alone.
orvo::Result<int64_t> pgsqlSettingsDb::CountAuthSessions(const Context& ctx,
                                                         const std::string& email) {
  return withPool([&](Pool& p) { return sql::CountAuthSessions(ctx, p, email); });
}

// passwordCrypted is stored as given, so sealing it is up to the caller. The refresh token is not
// an input: the database generates it, and it comes back in the returned session.
orvo::Result<types::AuthSession> pgsqlSettingsDb::CreateAuthSession(
    const Context& ctx, const std::string& email, const std::string& fingerprint,
    const std::string& passwordCrypted, bool isAdmin, const std::string& ip) {
  return withPool([&](Pool& p) {
    return sql::CreateAuthSession(ctx, p, email, fingerprint, passwordCrypted, isAdmin, ip);
  });
}

orvo::Error pgsqlSettingsDb::DropAuthSessions(const Context& ctx, const std::string& email) {
  return withPool([&](Pool& p) { return sql::DropAuthSessions(ctx, p, email); });
}

// There are three outcomes: an error, an empty optional when no row holds the token, or the
// session, whose row is gone by then. The end time is not tested, so the caller has ExpiresIn to
// compare.
orvo::Result<std::optional<types::AuthSession>> pgsqlSettingsDb::PopAuthSession(
    const Context& ctx, const std::string& refreshToken) {
  return withPool([&](Pool& p) { return sql::PopAuthSession(ctx, p, refreshToken); });
}

orvo::Result<bool> pgsqlSettingsDb::CheckAuthSessionExists(const Context& ctx,
                                                           const std::string& email,
                                                           const std::string& fingerprint) {
  return withPool([&](Pool& p) { return sql::CheckAuthSessionExists(ctx, p, email, fingerprint); });
}

orvo::Error pgsqlSettingsDb::DropExpiredAuthSessions(const Context& ctx) {
  return withPool([&](Pool& p) {
    // The cutoff comes from this process's clock, the same source CreateAuthSession uses to set
    // the end time, and not from the database server's clock.
    return sql::DropExpiredAuthSessions(ctx, p, std::chrono::system_clock::now());
  });
}

}  // namespace orvo::plugins::settingsdb::pgsql
