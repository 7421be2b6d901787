// The statements on calendar objects (cals_objects), their iCalendar data
// (cals_objects_data) and their attendees (cals_objects_attendees, rows of a
// UID shared by every copy of the event), in a domain's main database.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/types/groupware.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

using CalTime = std::chrono::system_clock::time_point;

// The object, its data and its attendees in one transaction; on success the
// object holds its new id and the attendees' answers as stored. user decides
// whose answers the write may change. A UID the calendar already holds fails
// with types::ErrCalendarObjectExists.
orvo::Error CalsAddCalendarObjectData(const common::Context& ctx, pool::Pool& p,
                                      const std::string& user, const std::string& domain,
                                      types::CalendarObjectWithData& object);
// Times, flags, organizer, data and attendees of object's Id in one
// transaction; the UID and the calendar stay. With ifUpdatedAt the row is
// written only while its updated_at is that instant (types::EtagError
// otherwise, nothing written): the row lock of the update makes two writers
// holding one tag take turns, and the second finds the tag gone.
orvo::Error CalsUpdateCalendarObjectData(const common::Context& ctx, pool::Pool& p,
                                         const std::string& user, const std::string& domain,
                                         types::CalendarObjectWithData& object,
                                         std::optional<CalTime> ifUpdatedAt = std::nullopt);
// The calendar's objects inside its window narrowed by start and end (a
// recurring object passes every bound); only objectUid when not empty.
orvo::Result<std::vector<types::CalendarObject>> CalsGetCalendarObjects(
    const common::Context& ctx, pool::Pool& p, const std::string& domain,
    const types::Calendar& cal, const std::string& objectUid, std::optional<CalTime> start,
    std::optional<CalTime> end);
// The object of that UID in the calendar with its data and attendees; null
// when there is none.
orvo::Result<std::shared_ptr<types::CalendarObjectWithData>> CalsGetCalendarObjectData(
    const common::Context& ctx, pool::Pool& p, const std::string& domain, std::int64_t calId,
    const std::string& objectUid);
orvo::Result<std::vector<types::CalendarAttendee>> CalsGetAttendees(const common::Context& ctx,
                                                                    common::dbi::pgpool::Tx& tx,
                                                                    const std::string& objectUid);
// Only the organizer writes the attendee list; anyone else changes their
// own answer and moves the time stamp of every copy of the UID. The
// organizer is the one of the UID's first stored copy, whatever a later
// copy names.
orvo::Error CalsUpdateAttendees(const common::Context& ctx, common::dbi::pgpool::Tx& tx,
                                const std::string& user, types::CalendarObjectWithData& object);
// The object and the attendee rows of its UID in one transaction.
orvo::Error CalsDeleteCalendarObject(const common::Context& ctx, pool::Pool& p,
                                     const std::string& domain, std::int64_t objectId);
// The objects that make attendee busy between start and end, over the
// free-busy calendars it reaches personally or through the groups.
orvo::Result<std::vector<types::CalendarObject>> CalsGetBusyObjects(
    const common::Context& ctx, pool::Pool& p, const std::string& domain,
    const std::string& attendee, const std::vector<std::string>& groups, CalTime start,
    CalTime end);
// One answer and the time stamps of every copy of the UID, in one
// transaction; an attendee without a row is not added.
orvo::Error CalsUpdateAttendee(const common::Context& ctx, pool::Pool& p,
                               const std::string& objectUid, const std::string& domain,
                               const types::CalendarAttendee& attendee);
orvo::Result<std::vector<std::int64_t>> CalsGetObjectsIds(const common::Context& ctx, pool::Pool& p,
                                                          const std::string& domain,
                                                          const std::string& objUid);
// Every grant but the owner rows on the calendars user owns.
orvo::Error DeleteAllSharedAccessForUserCalendars(const common::Context& ctx, pool::Pool& p,
                                                  const std::string& domain,
                                                  const std::string& user);

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
