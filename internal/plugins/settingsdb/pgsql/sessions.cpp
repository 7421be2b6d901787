// The session operations of the web logins: each a direct call of its
// statement on the plugin's pool.
#include <chrono>

#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"
#include "internal/plugins/settingsdb/pgsql/sql/auth_sessions.h"

namespace orvo::plugins::settingsdb::pgsql {

namespace trace = common::trace;

orvo::Result<int64_t> pgsqlSettingsDb::CountAuthSessions(const Context& ctx,
                                                         const std::string& email) {
  auto p = currentPool();
  if (!p) return Fail(trace::Trace(p.error()));
  auto n = sql::CountAuthSessions(ctx, **p, email);
  if (!n) return Fail(trace::Trace(n.error()));
  return n;
}

orvo::Result<types::AuthSession> pgsqlSettingsDb::CreateAuthSession(
    const Context& ctx, const std::string& email, const std::string& fingerprint,
    const std::string& passwordCrypted, bool isAdmin, const std::string& ip) {
  auto p = currentPool();
  if (!p) return Fail(trace::Trace(p.error()));
  auto s = sql::CreateAuthSession(ctx, **p, email, fingerprint, passwordCrypted, isAdmin, ip);
  if (!s) return Fail(trace::Trace(s.error()));
  return s;
}

orvo::Error pgsqlSettingsDb::DropAuthSessions(const Context& ctx, const std::string& email) {
  auto p = currentPool();
  if (!p) return trace::Trace(p.error());
  return trace::Trace(sql::DropAuthSessions(ctx, **p, email));
}

orvo::Result<std::optional<types::AuthSession>> pgsqlSettingsDb::PopAuthSession(
    const Context& ctx, const std::string& refreshToken) {
  auto p = currentPool();
  if (!p) return Fail(trace::Trace(p.error()));
  auto s = sql::PopAuthSession(ctx, **p, refreshToken);
  if (!s) return Fail(trace::Trace(s.error()));
  return s;
}

orvo::Result<bool> pgsqlSettingsDb::CheckAuthSessionExists(const Context& ctx,
                                                           const std::string& email,
                                                           const std::string& fingerprint) {
  auto p = currentPool();
  if (!p) return Fail(trace::Trace(p.error()));
  auto ok = sql::CheckAuthSessionExists(ctx, **p, email, fingerprint);
  if (!ok) return Fail(trace::Trace(ok.error()));
  return ok;
}

orvo::Error pgsqlSettingsDb::DropExpiredAuthSessions(const Context& ctx) {
  auto p = currentPool();
  if (!p) return trace::Trace(p.error());
  return trace::Trace(sql::DropExpiredAuthSessions(ctx, **p, std::chrono::system_clock::now()));
}

}  // namespace orvo::plugins::settingsdb::pgsql
