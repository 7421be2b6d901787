#include "internal/plugins/mailstorage/pgsql2/sql/cal_calendars.h"

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/plugins/mailstorage/pgsql2/sql/groupware_paging.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
using common::Context;

namespace {

constexpr const char* kUserCalendarExist =
    "select count(*) from cals_calendars c join cals_calendars_access a on a.cal_id = c.id "
    "where c.name = $1 and a.access_to = $2 and a.is_owner = true";

// The seven columns every calendar read selects, in record order without
// the change tag.
orvo::Error ScanCalendar(pgpool::Rows& rows, std::int64_t& total, types::Calendar& c) {
  return rows.Scan(total, c.Id, c.Name, c.ShowFromNWeeks, c.ShowToNWeeks, c.AllowFreebusy, c.Color,
                   c.NotifyAllWithAccess);
}

}  // namespace

orvo::Error calsAddCalendarTx(const Context& ctx, pgpool::Tx& tx, types::Calendar& cal,
                              types::CalendarAccess& access) {
  std::int64_t id = 0;
  auto err = pgpool::TxQuery(tx).QueryRow(
      ctx,
      gq::Raw("insert into cals_calendars(name, show_from_n_weeks, show_to_n_weeks, "
              "allow_freebusy, color, notify_all_with_access) values($1, $2, $3, $4, $5, $6) "
              "returning id;",
              cal.Name, cal.ShowFromNWeeks, cal.ShowToNWeeks, cal.AllowFreebusy, cal.Color,
              cal.NotifyAllWithAccess),
      id);
  if (err) return trace::Trace(err);
  err = pgpool::TxExec(tx).Exec(
      ctx, gq::Raw("insert into cals_calendars_access(cal_id, domain, access_to, is_owner, "
                   "permissions) values($1, $2, $3, $4, $5) ;",
                   id, access.Domain, access.AccessTo, access.IsOwner, access.Permissions));
  if (err) return trace::Trace(err);
  cal.Id = id;
  access.CalId = id;
  return {};
}

orvo::Error CalsAddCalendar(const Context& ctx, pool::Pool& p, types::Calendar& cal,
                            types::CalendarAccess& access) {
  auto db = p.Get(ctx, access.Domain, "");
  if (!db) return trace::Trace(db.error());
  types::Calendar c = cal;
  types::CalendarAccess a = access;
  auto err = pgpool::BeginFunc(ctx, **db,
                               [&](pgpool::Tx& tx) { return calsAddCalendarTx(ctx, tx, c, a); });
  if (err) return trace::Trace(err);
  cal.Id = c.Id;
  access.CalId = a.CalId;
  return {};
}

orvo::Result<bool> calsUserCalendarExistTx(const Context& ctx, pgpool::Tx& tx,
                                           const std::string& user, const std::string& name) {
  std::int64_t n = 0;
  auto err = pgpool::TxQuery(tx).QueryRow(ctx, gq::Raw(kUserCalendarExist, name, user), n);
  if (err) return trace::Failure(err);
  return n > 0;
}

orvo::Result<bool> CalsUserCalendarExist(const Context& ctx, pool::Pool& p,
                                         const std::string& domain, const std::string& user,
                                         const std::string& name) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  std::int64_t n = 0;
  auto err = pgpool::Query(**db).QueryRow(ctx, gq::Raw(kUserCalendarExist, name, user), n);
  if (err) return trace::Failure(err);
  return n > 0;
}

orvo::Result<Page<types::Calendar>> CalsGetUserCalendars(const Context& ctx, pool::Pool& p,
                                                         const std::string& domain,
                                                         const std::string& user,
                                                         std::int64_t calId,
                                                         const types::Pagination& pagi) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  std::vector<gq::Value> args{domain, user};
  std::string filters;
  if (calId != 0) filters += fmt::format(" and id = {}", calId);
  if (!pagi.Search.empty()) {
    args.emplace_back(gw::SearchPattern(pagi.Search));
    filters += " and name ilike $3";
  }
  auto text = fmt::format(
      "with user_cals as (select cal_id from cals_calendars_access where domain = $1 and "
      "access_to = $2 and is_owner = true), "
      "res as (select id, name, show_from_n_weeks, show_to_n_weeks, allow_freebusy, color, "
      "notify_all_with_access from cals_calendars where id in (select cal_id from user_cals){}) "
      "select (select count(*) from res), * from res {}",
      filters, gw::PageClause(pagi));
  auto page = gw::ReadPage<types::Calendar>(
      ctx, **db, std::move(text), std::move(args),
      [](pgpool::Rows& rows, types::Calendar& c, std::int64_t& total) {
        return ScanCalendar(rows, total, c);
      });
  if (!page) return trace::Failure(page);
  return page;
}

orvo::Result<types::Calendar> CalsGetCalendar(const Context& ctx, pool::Pool& p,
                                              const std::string& domain, std::int64_t id) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  types::Calendar c;
  auto err = pgpool::Query(**db).QueryRow(
      ctx,
      gq::Raw("select id, name, show_from_n_weeks, show_to_n_weeks, allow_freebusy, color, "
              "notify_all_with_access from cals_calendars where id = $1",
              id),
      c.Id, c.Name, c.ShowFromNWeeks, c.ShowToNWeeks, c.AllowFreebusy, c.Color,
      c.NotifyAllWithAccess);
  if (err) return trace::Failure(err);
  return c;
}

orvo::Error CalsUpdateCalendar(const Context& ctx, pool::Pool& p, const std::string& domain,
                               const types::Calendar& cal) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Trace(db.error());
  return trace::Trace(pgpool::Exec(**db).Exec(
      ctx, gq::Raw("update cals_calendars set name = $1, show_from_n_weeks = $2, "
                   "show_to_n_weeks = $3, allow_freebusy = $4, color = $5, "
                   "notify_all_with_access = $6 where id = $7",
                   cal.Name, cal.ShowFromNWeeks, cal.ShowToNWeeks, cal.AllowFreebusy, cal.Color,
                   cal.NotifyAllWithAccess, cal.Id)));
}

orvo::Error CalsUpdateCalendarUpdatedAt(const Context& ctx, pool::Pool& p,
                                        const std::string& domain, const types::Calendar& cal) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Trace(db.error());
  return trace::Trace(pgpool::Exec(**db).Exec(
      ctx,
      gq::Raw("update cals_calendars set updated_at = $1 where id = $2", cal.UpdatedAt, cal.Id)));
}

orvo::Error CalsDeleteCalendar(const Context& ctx, pool::Pool& p, const std::string& domain,
                               std::int64_t calId) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Trace(db.error());
  return trace::Trace(
      pgpool::Exec(**db).Exec(ctx, gq::Raw("delete from cals_calendars where id = $1", calId)));
}

orvo::Error CalsAddCalendarAccess(const Context& ctx, pool::Pool& p,
                                  const types::CalendarAccess& a) {
  auto db = p.Get(ctx, a.Domain, "");
  if (!db) return trace::Trace(db.error());
  return trace::Trace(pgpool::Exec(**db).Exec(
      ctx, gq::Raw("insert into cals_calendars_access(cal_id, domain, access_to, is_owner, "
                   "permissions, is_group) select $1::bigint, $2::varchar, $3::varchar, "
                   "$4::boolean, $5::varchar, $6::boolean where not exists (select 1 from "
                   "cals_calendars_access where cal_id = $1 and domain = $2 and access_to = $3)",
                   a.CalId, a.Domain, a.AccessTo, a.IsOwner, a.Permissions, a.IsGroup)));
}

orvo::Result<Page<types::CalendarAccess>> CalsGetCalendarAccess(const Context& ctx, pool::Pool& p,
                                                                const std::string& domain,
                                                                std::int64_t calId, bool isGroup,
                                                                bool withOwner,
                                                                const types::Pagination& pagi) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  std::vector<gq::Value> args{calId, isGroup};
  std::string filters;
  if (!withOwner) filters += " and is_owner = false";
  if (!pagi.Search.empty()) {
    args.emplace_back(gw::SearchPattern(pagi.Search));
    filters += " and access_to ilike $3";
  }
  auto text = fmt::format(
      "with res as (select cal_id, domain, access_to, is_owner, permissions, is_group from "
      "cals_calendars_access where cal_id = $1 and is_group = $2{}) "
      "select (select count(*) from res), * from res {}",
      filters, gw::PageClause(pagi));
  auto page = gw::ReadPage<types::CalendarAccess>(
      ctx, **db, std::move(text), std::move(args),
      [](pgpool::Rows& rows, types::CalendarAccess& a, std::int64_t& total) {
        return rows.Scan(total, a.CalId, a.Domain, a.AccessTo, a.IsOwner, a.Permissions, a.IsGroup);
      });
  if (!page) return trace::Failure(page);
  return page;
}

orvo::Result<std::int64_t> CalsUpdateCalendarAccess(const Context& ctx, pool::Pool& p,
                                                    const types::CalendarAccess& a) {
  auto db = p.Get(ctx, a.Domain, "");
  if (!db) return trace::Failure(db);
  auto n =
      gw::ExecCount(ctx, **db,
                    gq::Raw("update cals_calendars_access set permissions = $1 where cal_id = $2 "
                            "and access_to = $3 and is_group = $4;",
                            a.Permissions, a.CalId, a.AccessTo, a.IsGroup));
  if (!n) return trace::Failure(n);
  return n;
}

orvo::Result<std::int64_t> CalsDeleteCalendarAccess(const Context& ctx, pool::Pool& p,
                                                    const types::CalendarAccess& a) {
  auto db = p.Get(ctx, a.Domain, "");
  if (!db) return trace::Failure(db);
  auto n =
      gw::ExecCount(ctx, **db,
                    gq::Raw("delete from cals_calendars_access where cal_id = $1 and access_to = "
                            "$2 and is_group = $3;",
                            a.CalId, a.AccessTo, a.IsGroup));
  if (!n) return trace::Failure(n);
  return n;
}

orvo::Result<Page<types::SharedCalendar>> CalsGetSharedCalendars(
    const Context& ctx, pool::Pool& p, const std::string& domain, const std::string& user,
    const std::vector<std::string>& groups, std::int64_t calId, const types::Pagination& pagi) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  std::vector<gq::Value> args{domain, common::util::ToLower(common::util::TrimSpace(user))};
  std::string groupFilter;
  if (!groups.empty())
    groupFilter = fmt::format(" or (is_group = true and access_to in ({}))",
                              gw::AppendPlaceholders(args, groups));
  std::string calFilter;
  if (calId != 0) {
    args.emplace_back(calId);
    calFilter = fmt::format(" and cal_id = ${}", args.size());
  }
  std::string search;
  if (!pagi.Search.empty()) {
    args.emplace_back(gw::SearchPattern(pagi.Search));
    search = fmt::format(" where cals.name ilike ${}", args.size());
  }
  // "all" sorts before "read": the first row of a calendar carries the
  // strongest permission.
  auto text = fmt::format(
      "with acceses as (select distinct on (cal_id) cal_id, permissions from "
      "cals_calendars_access where domain = $1 and ((access_to = $2 and is_group = false){}){} "
      "order by cal_id, permissions), "
      "owners as (select cal_id, access_to from cals_calendars_access where is_owner = true), "
      "res as (select cals.id, cals.name, cals.show_from_n_weeks, cals.show_to_n_weeks, "
      "cals.allow_freebusy, cals.color, cals.notify_all_with_access, cals.updated_at, "
      "owners.access_to as owner, acceses.permissions, "
      "case when mb.email is null then 'deleted' when mb.archived then 'archived' else '' end "
      "as owner_status "
      "from acceses join cals_calendars cals on cals.id = acceses.cal_id "
      "join owners on owners.cal_id = acceses.cal_id "
      "left join mailboxes mb on mb.email = owners.access_to{}) "
      "select (select count(*) from res), * from res {}",
      groupFilter, calFilter, search, gw::PageClause(pagi));
  auto page = gw::ReadPage<types::SharedCalendar>(
      ctx, **db, std::move(text), std::move(args),
      [](pgpool::Rows& rows, types::SharedCalendar& s, std::int64_t& total) {
        auto& c = s.Calendar;
        return rows.Scan(total, c.Id, c.Name, c.ShowFromNWeeks, c.ShowToNWeeks, c.AllowFreebusy,
                         c.Color, c.NotifyAllWithAccess, c.UpdatedAt, s.Owner, s.Permissions,
                         s.OwnerStatus);
      });
  if (!page) return trace::Failure(page);
  return page;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
