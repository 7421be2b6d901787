/*
 * Reads, stores and deletes rows of share_free_time_data, which are keyed by domain and email.
 * Each function first gets the domain's database from the pool, returns that error if it fails,
 * and then runs one statement with its values bound as parameters. Work days and work times travel
 * as JSON: the write encodes them with gw::JsonValue and the read decodes them again.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/freetime_settings.h"

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/groupware_paging.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace jsoncodec = common::jsoncodec;
using common::Context;

orvo::Result<std::shared_ptr<types::ShareFreeTimeData>> GetShareFreeTimeData(
    const Context& ctx, pool::Pool& p, const std::string& domain,
    const std::optional<std::string>& email, const std::optional<std::string>& token) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  // A given email wins even when a token is given too; the token is then not looked at.
  const bool byEmail = email.has_value();
  std::shared_ptr<types::ShareFreeTimeData> out;
  // Only one of two fixed conditions is formatted into the text, while the value itself is bound
  // as $2. With an email the statement ends in "domain = $1 and email = $2 limit 1".
  auto err = pgpool::Query(**db).EachRow(
      ctx,
      [&](pgpool::Rows& rows) {
        auto d = std::make_shared<types::ShareFreeTimeData>();
        std::string days, times;
        if (auto e = rows.Scan(d->Domain, d->Email, d->Token, d->Timezone, days, times,
                               d->TimeBetweenEventsMins, d->TwoMonthRestriction))
          return e;
        if (auto e = jsoncodec::Unmarshal(days, d->WorkDays)) return e;
        if (auto e = jsoncodec::Unmarshal(times, d->WorkTime)) return e;
        // Handed over only after the scan and both JSON decodes succeed, so a half-filled record
        // is never returned.
        out = std::move(d);
        return orvo::Error();
      },
      gq::Raw(fmt::format("select domain, email, token, timezone, work_days, work_time, "
                          "time_between_events_mins, two_month_restriction from "
                          "share_free_time_data where domain = $1 and {} limit 1",
                          byEmail ? "email = $2" : "token = $2"),
              domain, byEmail ? *email : token.value_or("")));
  // Finding no row is not an error: the callback does not run and out stays null, so callers must
  // test the pointer as well as the result.
  if (err) return trace::Failure(err);
  return out;
}

orvo::Error UpdateShareFreeTimeData(const Context& ctx, pool::Pool& p, const std::string& domain,
                                    const types::ShareFreeTimeData& d) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Trace(db.error());
  // The conflict clause needs a unique constraint on (domain, email). Saving again for the same
  // pair overwrites the token too, so the previous token no longer finds the row. The domain
  // argument only picks the database; the row is stored under d.Domain, and GetShareFreeTimeData
  // finds it only when the two agree.
  return trace::Trace(pgpool::Exec(**db).Exec(
      ctx, gq::Raw("insert into share_free_time_data(domain, email, token, timezone, work_days, "
                   "work_time, time_between_events_mins, two_month_restriction) values ($1, $2, "
                   "$3, $4, $5, $6, $7, $8) on conflict (domain, email) do update set token = "
                   "excluded.token, timezone = excluded.timezone, work_days = excluded.work_days, "
                   "work_time = excluded.work_time, time_between_events_mins = "
                   "excluded.time_between_events_mins, two_month_restriction = "
                   "excluded.two_month_restriction",
                   d.Domain, d.Email, d.Token, d.Timezone, gw::JsonValue(d.WorkDays),
                   gw::JsonValue(d.WorkTime), d.TimeBetweenEventsMins, d.TwoMonthRestriction)));
}

orvo::Error DeleteShareFreeTime(const Context& ctx, pool::Pool& p, const std::string& domain,
                                const std::string& email) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Trace(db.error());
  // Matches the same pair the upsert treats as unique, so at most one row goes.
  return trace::Trace(pgpool::Exec(**db).Exec(
      ctx,
      gq::Raw("delete from share_free_time_data where domain = $1 and email = $2", domain, email)));
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
