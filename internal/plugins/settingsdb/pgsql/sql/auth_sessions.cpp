/*
 * Keeps web login sessions as rows of auth_sessions, one statement per operation on the pool the
 * caller passes in. A session starts as an insert with an end seven local days ahead and a token
 * made by the database, and is used up when that token is taken, which deletes the row. Counting,
 * checking and taking ignore the end time, so an expired row stays visible to them until
 * DropExpiredAuthSessions removes it. No state is held between calls, and database failures return
 * to the caller as errors.
 */
#include "internal/plugins/settingsdb/pgsql/sql/auth_sessions.h"

#include <ctime>

#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/sql/tables/tables.h"

namespace orvo::plugins::settingsdb::pgsql::sql {

namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace dt = common::dbi::dt;
namespace trace = common::trace;
using std::chrono::system_clock;

namespace {

constexpr int kSessionDays = 7;

}  // namespace

// Adds calendar days in the process's local time zone, so the time of day is kept across a
// daylight saving change: seven days from 10:00 end at 10:00, even if only 167 hours pass.
Time AddLocalDays(Time t, int days) {
  std::time_t tt = system_clock::to_time_t(t);
  // The tm fields hold whole seconds, so the fraction is set aside and added back at the end;
  // 12:00:00.25 keeps its .25.
  auto frac = t - system_clock::from_time_t(tt);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // The day may run past the end of the month, as mktime normalises it: 28 January plus 7 is day
  // 35, which becomes 4 February.
  tm.tm_mday += days;
  // A negative flag makes mktime work out daylight saving for the new date. Keeping the start
  // date's flag could move the result by an hour.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm)) + frac;
}

orvo::Result<std::int64_t> CountAuthSessions(const Context& ctx, Pool& pool,
                                             const std::string& email) {
  tables::AuthSessions as;
  std::int64_t n = 0;
  // An aggregate without grouping yields one row even when nothing matches, so an unknown email
  // gives 0 and not a no-rows error.
  if (auto err = pgpool::Query(pool).QueryRow(
          ctx, Q.From(as.T).Select(dt::Count1()).Where(as.Email.Eq(email)), n))
    return trace::Failure(err);
  return n;
}

orvo::Result<types::AuthSession> CreateAuthSession(const Context& ctx, Pool& pool,
                                                   const std::string& email,
                                                   const std::string& fingerprint,
                                                   const std::string& passwordCrypted, bool isAdmin,
                                                   const std::string& ip) {
  tables::AuthSessions as;
  // One reading serves both CreatedAt and ExpiresIn, so their distance is exactly what
  // AddLocalDays gives.
  auto now = system_clock::now();
  types::AuthSession s;
  s.Email = email;
  s.Fingerprint = fingerprint;
  s.ExpiresIn = AddLocalDays(now, kSessionDays);
  s.CreatedAt = now;
  s.PasswordCrypted = passwordCrypted;
  s.IsAdmin = isAdmin;
  s.IP = ip;
  auto ins = Q.Insert(as.T)
                 .Rows(gq::Record{{as.Email, s.Email},
                                  {as.Fingerprint, s.Fingerprint},
                                  // A version 4 UUID from the server's strong random source.
                                  {as.RefreshToken, dt::L("gen_random_uuid()")},
                                  {as.ExpiresIn, s.ExpiresIn},
                                  {as.PasswordCrypted, s.PasswordCrypted},
                                  {as.IsAdmin, s.IsAdmin},
                                  {as.IP, s.IP}})
                 .Returning(as.ID, as.RefreshToken);
  // The targets follow the order of the Returning columns, ID and then RefreshToken; change both
  // together.
  if (auto err = pgpool::Query(pool).QueryRow(ctx, ins, s.ID, s.RefreshToken))
    return trace::Failure(err);
  return s;
}

orvo::Error DropAuthSessions(const Context& ctx, Pool& pool, const std::string& email) {
  tables::AuthSessions as;
  return trace::Trace(pgpool::Exec(pool).Exec(ctx, Q.Delete(as.T).Where(DC(as.Email).Eq(email))));
}

orvo::Result<std::optional<types::AuthSession>> PopAuthSession(const Context& ctx, Pool& pool,
                                                               const std::string& refreshToken) {
  tables::AuthSessions as;
  // The row is chosen and deleted by one statement: a second take of the
  // token waits for the first and then finds no row.
  auto one = Q.From(as.T).Select(as.ID).Where(as.RefreshToken.Eq(refreshToken)).Limit(1);
  // The delete returns the columns of the removed row, since no later select could find them.
  auto del = Q.Delete(as.T)
                 .Where(DC(as.ID).In(one))
                 .Returning(DC(as.ID), DC(as.Email), DC(as.RefreshToken), DC(as.Fingerprint),
                            DC(as.ExpiresIn), DC(as.CreatedAt), DC(as.PasswordCrypted),
                            DC(as.IsAdmin), DC(as.IP));
  auto row = pgpool::Struct<types::AuthSession>(pool).QueryOne(ctx, del);
  if (!row) {
    // No row means the token is unknown or already taken, which is a normal answer. Other
    // failures, such as a token that is not a UUID, go on as errors.
    if (trace::Is(row.error(), pgpool::ErrNoRows)) return std::nullopt;
    return trace::Failure(row);
  }
  return std::optional<types::AuthSession>(std::move(*row));
}

orvo::Result<bool> CheckAuthSessionExists(const Context& ctx, Pool& pool, const std::string& email,
                                          const std::string& fingerprint) {
  bool exists = false;
  // exists yields one row holding true or false, so a missing session needs no special case. The
  // arguments bind by position: email is $1 and fingerprint $2.
  if (auto err = pgpool::Query(pool).QueryRow(
          ctx,
          gq::Raw(
              "select exists(select 1 from auth_sessions where email = $1 and fingerprint = $2)",
              email, fingerprint),
          exists))
    return trace::Failure(err);
  return exists;
}

orvo::Error DropExpiredAuthSessions(const Context& ctx, Pool& pool, Time now) {
  tables::AuthSessions as;
  // Strictly less than: a session ending exactly at now is kept.
  return trace::Trace(pgpool::Exec(pool).Exec(ctx, Q.Delete(as.T).Where(DC(as.ExpiresIn).Lt(now))));
}

}  // namespace orvo::plugins::settingsdb::pgsql::sql
