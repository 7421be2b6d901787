/*
 * Fits calendars to the grant templates in gw, which hold the logic for ownership, grants, paging
 * and sharing. The Calendars struct tells them the tables, columns and types to use and how to
 * insert and scan a row, and most functions here just pass their arguments on with it. Reading one
 * calendar and updating its settings have their own SQL, which runs on the database that the pool
 * gives for the domain.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/cal_calendars.h"

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/groupware_grants.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
using common::Context;

namespace {

// Values are matched to columns by position, so a new column must be added at the same place in
// the column lists, the insert, both scans and the two statements further down.
struct Calendars {
  using Item = types::Calendar;
  using Access = types::CalendarAccess;
  using Shared = types::SharedCalendar;
  // These names become part of the SQL text and must stay fixed identifiers; values from callers
  // are bound as parameters instead.
  static constexpr const char* kItems = "cals_calendars";
  static constexpr const char* kGrants = "cals_calendars_access";
  static constexpr const char* kRef = "cal_id";
  // The change tag is not among these, so calendars read with this list keep the default
  // UpdatedAt.
  static constexpr const char* kColumns =
      "id, name, show_from_n_weeks, show_to_n_weeks, allow_freebusy, color, "
      "notify_all_with_access";
  // The same columns under the alias c, which the query has to give the calendar table, with the
  // change tag added at the end.
  static constexpr const char* kShared =
      "c.id, c.name, c.show_from_n_weeks, c.show_to_n_weeks, c.allow_freebusy, c.color, "
      "c.notify_all_with_access, c.updated_at";
  // A pointer to the member lets the templates reach the calendar id of a grant without knowing
  // its field name.
  static constexpr auto kId = &types::CalendarAccess::CalId;

  // Writes the new id to a separate variable and leaves cal alone, so a caller can hold it back
  // until the owner row is stored too. Committing is left to the owner of the transaction. The
  // change tag is not given, so its first value comes from the table.
  static orvo::Error InsertTx(const Context& ctx, pgpool::Tx& tx, const Item& cal,
                              std::int64_t& id) {
    return pgpool::TxQuery(tx).QueryRow(
        ctx,
        gq::Raw("insert into cals_calendars(name, show_from_n_weeks, show_to_n_weeks, "
                "allow_freebusy, color, notify_all_with_access) values($1, $2, $3, $4, $5, $6) "
                "returning id;",
                cal.Name, cal.ShowFromNWeeks, cal.ShowToNWeeks, cal.AllowFreebusy, cal.Color,
                cal.NotifyAllWithAccess),
        id);
  }
  // The total comes first in each row, ahead of the kColumns values.
  static orvo::Error Scan(pgpool::Rows& rows, std::int64_t& total, Item& c) {
    return rows.Scan(total, c.Id, c.Name, c.ShowFromNWeeks, c.ShowToNWeeks, c.AllowFreebusy,
                     c.Color, c.NotifyAllWithAccess);
  }
  // Owner, permission and owner status follow the kShared columns in this order.
  static orvo::Error ScanShared(pgpool::Rows& rows, std::int64_t& total, Shared& s) {
    auto& c = s.Calendar;
    return rows.Scan(total, c.Id, c.Name, c.ShowFromNWeeks, c.ShowToNWeeks, c.AllowFreebusy,
                     c.Color, c.NotifyAllWithAccess, c.UpdatedAt, s.Owner, s.Permissions,
                     s.OwnerStatus);
  }
};

}  // namespace

// The transaction is already bound to a database, so no pool is needed; nothing is lasting until
// the caller commits.
orvo::Error calsAddCalendarTx(const Context& ctx, pgpool::Tx& tx, types::Calendar& cal,
                              types::CalendarAccess& access) {
  return gw::AddOwnedTx<Calendars>(ctx, tx, cal, access);
}

orvo::Error CalsAddCalendar(const Context& ctx, pool::Pool& p, types::Calendar& cal,
                            types::CalendarAccess& access) {
  return gw::AddOwned<Calendars>(ctx, p, cal, access);
}

// No domain is passed, because the transaction already fixes the database to look in.
orvo::Result<bool> calsUserCalendarExistTx(const Context& ctx, pgpool::Tx& tx,
                                           const std::string& user, const std::string& name) {
  return gw::OwnsNamed<Calendars>(ctx, pgpool::TxQuery(tx), user, name);
}

orvo::Result<bool> CalsUserCalendarExist(const Context& ctx, pool::Pool& p,
                                         const std::string& domain, const std::string& user,
                                         const std::string& name) {
  return gw::OwnsNamed<Calendars>(ctx, p, domain, user, name);
}

orvo::Result<Page<types::Calendar>> CalsGetUserCalendars(const Context& ctx, pool::Pool& p,
                                                         const std::string& domain,
                                                         const std::string& user,
                                                         std::int64_t calId,
                                                         const types::Pagination& pagi) {
  return gw::Owned<Calendars>(ctx, p, domain, user, calId, pagi);
}

// Looks at neither owner nor grants, so a caller who needs an access check must make it
// separately.
orvo::Result<types::Calendar> CalsGetCalendar(const Context& ctx, pool::Pool& p,
                                              const std::string& domain, std::int64_t id) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  types::Calendar c;
  // The targets must follow kColumns; Scan does not fit because this row has no leading total.
  // Just the column list is formatted into the text, the id is bound as $1. A missing row comes
  // back as an error that trace::Is still recognises as ErrNoRows.
  auto err = pgpool::Query(**db).QueryRow(
      ctx,
      gq::Raw(fmt::format("select {} from cals_calendars where id = $1", Calendars::kColumns), id),
      c.Id, c.Name, c.ShowFromNWeeks, c.ShowToNWeeks, c.AllowFreebusy, c.Color,
      c.NotifyAllWithAccess);
  if (err) return trace::Failure(err);
  return c;
}

// Overwrites six columns at once, so a caller who wants to change one should read the calendar
// first and send it back whole; a field left at its default replaces the stored value. The change
// tag is not written. An id without a row is not reported, as no row count is returned.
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

// Takes just the id and the time from cal; its other fields may stay unset.
orvo::Error CalsUpdateCalendarUpdatedAt(const Context& ctx, pool::Pool& p,
                                        const std::string& domain, const types::Calendar& cal) {
  return gw::SetUpdatedAt<Calendars>(ctx, p, domain, cal.Id, cal.UpdatedAt);
}

orvo::Error CalsDeleteCalendar(const Context& ctx, pool::Pool& p, const std::string& domain,
                               std::int64_t calId) {
  return gw::Delete<Calendars>(ctx, p, domain, calId);
}

// The domain comes from the grant itself. The result does not tell a stored grant from a skipped
// one.
orvo::Error CalsAddCalendarAccess(const Context& ctx, pool::Pool& p,
                                  const types::CalendarAccess& a) {
  return gw::AddGrant<Calendars>(ctx, p, a);
}

// One call lists either personal or group grants, not both. withOwner adds the owner row, which is
// a personal one: an owner with two personal grants gives 2 rows without it and 3 with it.
orvo::Result<Page<types::CalendarAccess>> CalsGetCalendarAccess(const Context& ctx, pool::Pool& p,
                                                                const std::string& domain,
                                                                std::int64_t calId, bool isGroup,
                                                                bool withOwner,
                                                                const types::Pagination& pagi) {
  return gw::Grants<Calendars>(ctx, p, domain, calId, isGroup, withOwner, pagi);
}

// A count of 0 means that no grant matched and is not an error, so callers who care must look at
// it.
orvo::Result<std::int64_t> CalsUpdateCalendarAccess(const Context& ctx, pool::Pool& p,
                                                    const types::CalendarAccess& a) {
  return gw::UpdateGrant<Calendars>(ctx, p, a);
}

orvo::Result<std::int64_t> CalsDeleteCalendarAccess(const Context& ctx, pool::Pool& p,
                                                    const types::CalendarAccess& a) {
  return gw::DeleteGrant<Calendars>(ctx, p, a);
}

// A calId of 0 sets no limit to one calendar. The user's address is matched without regard to case
// or outer spaces, group names exactly as stored.
orvo::Result<Page<types::SharedCalendar>> CalsGetSharedCalendars(
    const Context& ctx, pool::Pool& p, const std::string& domain, const std::string& user,
    const std::vector<std::string>& groups, std::int64_t calId, const types::Pagination& pagi) {
  return gw::SharedWith<Calendars>(ctx, p, domain, user, groups, calId, pagi);
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
