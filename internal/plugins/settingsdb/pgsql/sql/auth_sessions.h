// Statements of the web login sessions (table auth_sessions).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/plugins/settingsdb/pgsql/sql/sql.h"
#include "internal/types/directory.h"

namespace orvo::plugins::settingsdb::pgsql::sql {

orvo::Result<std::int64_t> CountAuthSessions(const Context& ctx, Pool& pool,
                                             const std::string& email);
// A new row with a new random refresh token, living seven calendar days.
orvo::Result<types::AuthSession> CreateAuthSession(const Context& ctx, Pool& pool,
                                                   const std::string& email,
                                                   const std::string& fingerprint,
                                                   const std::string& passwordCrypted, bool isAdmin,
                                                   const std::string& ip);
orvo::Error DropAuthSessions(const Context& ctx, Pool& pool, const std::string& email);
// Takes the row of the refresh token out of the table in one statement, so
// that of two takes of one token only one gets it; none when there is none.
orvo::Result<std::optional<types::AuthSession>> PopAuthSession(const Context& ctx, Pool& pool,
                                                               const std::string& refreshToken);
orvo::Result<bool> CheckAuthSessionExists(const Context& ctx, Pool& pool, const std::string& email,
                                          const std::string& fingerprint);
// Deletes the rows whose life ended before now.
orvo::Error DropExpiredAuthSessions(const Context& ctx, Pool& pool, Time now);

// A time the given number of calendar days later in the server's local time
// (the same clock time, whatever offset changes lie between).
Time AddLocalDays(Time t, int days);

}  // namespace orvo::plugins::settingsdb::pgsql::sql
