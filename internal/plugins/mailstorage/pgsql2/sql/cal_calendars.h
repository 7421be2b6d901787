// The statements on calendars and their grants (cals_calendars and
// cals_calendars_access of a domain's main database): a calendar with its
// owner row, a user's own calendars, changes and deletion, the change tag,
// grants, and every calendar a user reaches personally or through a group.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/types/directory.h"
#include "internal/types/groupware.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

// The calendar and its owner row in one transaction, on the database of
// access.Domain; the new id goes into cal.Id and access.CalId.
orvo::Error CalsAddCalendar(const common::Context& ctx, pool::Pool& p, types::Calendar& cal,
                            types::CalendarAccess& access);
// The same inside the caller's transaction.
orvo::Error calsAddCalendarTx(const common::Context& ctx, common::dbi::pgpool::Tx& tx,
                              types::Calendar& cal, types::CalendarAccess& access);
// Whether user owns a calendar of that name.
orvo::Result<bool> CalsUserCalendarExist(const common::Context& ctx, pool::Pool& p,
                                         const std::string& domain, const std::string& user,
                                         const std::string& name);
orvo::Result<bool> calsUserCalendarExistTx(const common::Context& ctx, common::dbi::pgpool::Tx& tx,
                                           const std::string& user, const std::string& name);
// The calendars user owns in the domain (only calId when not 0), without
// their change tags.
orvo::Result<Page<types::Calendar>> CalsGetUserCalendars(const common::Context& ctx, pool::Pool& p,
                                                         const std::string& domain,
                                                         const std::string& user,
                                                         std::int64_t calId,
                                                         const types::Pagination& pagi);
// The calendar whoever owns it, without its change tag; the no-rows error
// when there is none.
orvo::Result<types::Calendar> CalsGetCalendar(const common::Context& ctx, pool::Pool& p,
                                              const std::string& domain, std::int64_t id);
// Name, week ranges and flags of cal.Id; the owner is not looked at.
orvo::Error CalsUpdateCalendar(const common::Context& ctx, pool::Pool& p, const std::string& domain,
                               const types::Calendar& cal);
orvo::Error CalsUpdateCalendarUpdatedAt(const common::Context& ctx, pool::Pool& p,
                                        const std::string& domain, const types::Calendar& cal);
// Grants, objects and their data go with the calendar.
orvo::Error CalsDeleteCalendar(const common::Context& ctx, pool::Pool& p, const std::string& domain,
                               std::int64_t calId);
// The grant unless one for the same calendar, domain and grantee exists;
// the values are stored as they come.
orvo::Error CalsAddCalendarAccess(const common::Context& ctx, pool::Pool& p,
                                  const types::CalendarAccess& access);
orvo::Result<Page<types::CalendarAccess>> CalsGetCalendarAccess(
    const common::Context& ctx, pool::Pool& p, const std::string& domain, std::int64_t calId,
    bool isGroup, bool withOwner, const types::Pagination& pagi);
// These two give the number of rows they changed.
orvo::Result<std::int64_t> CalsUpdateCalendarAccess(const common::Context& ctx, pool::Pool& p,
                                                    const types::CalendarAccess& access);
orvo::Result<std::int64_t> CalsDeleteCalendarAccess(const common::Context& ctx, pool::Pool& p,
                                                    const types::CalendarAccess& access);
// Every calendar user reaches in the domain, the own ones included, once
// each with the strongest permission over the personal and group grants.
orvo::Result<Page<types::SharedCalendar>> CalsGetSharedCalendars(
    const common::Context& ctx, pool::Pool& p, const std::string& domain, const std::string& user,
    const std::vector<std::string>& groups, std::int64_t calId, const types::Pagination& pagi);

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
