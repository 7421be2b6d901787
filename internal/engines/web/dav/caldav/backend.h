// The calendar store of the CalDAV layer over the mail-storage plugin of the
// caller's domain: the URL layout, the caller's calendars and permissions,
// and the calendar objects with their attendees.
#pragma once

#include <date/tz.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/ical/ical.h"
#include "internal/common/trace/error.h"
#include "internal/engines/web/dav/webdav/caldav/caldav.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/types/groupware.h"

namespace orvo::engines::web::dav::caldav {

namespace proto = webdav::caldav;
using common::Context;
using Time = std::chrono::system_clock::time_point;

inline constexpr std::string_view Prefix = "/caldav";

// Keeps no state: everything comes from the request context ("user",
// "domain") and from storage.
class Backend : public proto::Backend {
 public:
  std::string CalendarHomeSetPath(const Context& ctx) override;
  orvo::Result<std::vector<proto::Calendar>> Calendars(const Context& ctx) override;
  orvo::Result<std::string> CurrentUserPrincipal(const Context& ctx) override;
  orvo::Error DeleteCalendarObject(const Context& ctx, const std::string& path) override;
  orvo::Result<proto::CalendarObject> GetCalendarObject(
      const Context& ctx, const std::string& path, const proto::CalendarCompRequest& req) override;
  orvo::Result<std::vector<proto::CalendarObject>> ListCalendarObjects(
      const Context& ctx, const proto::CalendarCompRequest& req,
      const proto::Calendar& cal) override;
  orvo::Result<proto::OutboxReply> PostOutboxObject(const Context& ctx,
                                                    const common::ical::Component& cal) override;
  orvo::Result<std::string> PutCalendarObject(const Context& ctx, const std::string& path,
                                              const common::ical::Component& cal,
                                              const proto::PutCalendarObjectOptions& opts) override;
  orvo::Result<std::vector<proto::CalendarObject>> QueryCalendarObjects(
      const Context& ctx, const std::string& path, const proto::CalendarQuery& query) override;
  std::string UserAddressSetPath(const Context& ctx) override;
  std::pair<std::string, std::string> UserOutboxInboxPath(const Context& ctx) override;
};

// The calendar number and the object UID (one trailing ".ics" removed) of a
// path under /caldav/USER/calendars/; "bad path format: PATH" for a shorter
// path, the number-reading error for a number that is none.
orvo::Result<std::pair<std::int64_t, std::string>> GetCalIdObjectUid(std::string_view path);
// The caller's strongest permission on the calendar ("all", "read"), empty
// when the caller does not reach it.
orvo::Result<std::string> GetCalendarPerm(const Context& ctx, std::int64_t calId);
// /caldav/USER/calendars/ID/UID.ics
std::string FormFullPath(std::string_view user, std::int64_t calId, std::string_view uid);

// The display name of a calendar named "resource_" and a resource number:
// the resource calendar text of that resource, or the name when there is
// no such resource.
std::string GetResourceCalendarName(const Context& ctx, plugins::mailstorage::Events& plugin,
                                    const std::string& domain, const std::string& name);
std::string GetResourceCalReadableName(const types::Resource& r);

// Object facts, all read from the first VEVENT.

// The organizer (the user when the event names none) and the attendees,
// lower case, without "mailto:", each address once; marks the organizer's
// answer ACCEPTED in the object and drops its SCHEDULE-AGENT.
std::pair<std::string, std::vector<types::CalendarAttendee>> GetOrganizerAndAttendees(
    common::ical::Component& cal, const std::string& user);
// Appends an ATTENDEE for each, sorted by address (the list is sorted in
// place).
void AddAttendees(common::ical::Component& cal, std::vector<types::CalendarAttendee>& list);
// Replaces every ORGANIZER by one with PARTSTAT=ACCEPTED.
void AddOrganizer(common::ical::Component& cal, const std::string& organizer);
void DeleteAttendees(common::ical::Component& cal);
void RemoveXMozProps(common::ical::Component& cal);
// The server's zone: the one TZ names, else the system's; null when neither
// can be read (times are then UTC).
const date::time_zone* LocalZone();
// The instant of a DATE or DATE-TIME property: its TZID zone, else the
// server's local zone; a value ending in Z is UTC.
orvo::Result<Time> ConvertToTime(const common::ical::Prop& p);
// DTSTART and DTEND; zero times without a VEVENT; an error for an event
// that lacks either.
orvo::Result<std::pair<Time, Time>> GetEventStartEnd(const common::ical::Component& cal);
bool GetTransparent(const common::ical::Component& cal);
// Whether it recurs, and the rule.
std::pair<bool, std::string> GetScheduled(const common::ical::Component& cal);
std::string GetEventTitle(const common::ical::Component& cal);
std::string GetEventDescription(const common::ical::Component& cal);
std::string GetUid(const common::ical::Component& cal);

// Records the user's own answer (the PARTSTAT of the user's ATTENDEE in the
// object) on the event of the UID, when the event already lists the user as
// an attendee; false, changing nothing, otherwise.
orvo::Result<bool> StoreOwnAnswer(const Context& ctx, const std::string& domain,
                                  const std::string& uid, const std::string& user,
                                  common::ical::Component cal);

// The stored form of an object: its component tree as JSON.
std::string EncodeStored(const common::ical::Component& cal);
orvo::Result<common::ical::Component> DecodeStored(std::string_view json);

// The entity tag of a change time: the instant in UTC as RFC 3339 with the
// fraction, which has no blanks. ParseETag reads that form and the older
// "2006-01-02 15:04:05.999 -0700 MST" one, by instant.
std::string FormatETag(Time t);
orvo::Result<Time> ParseETag(std::string_view tag);

// A change time as stored: now, to the microsecond.
Time Now();
// The instant of a strong entity tag, or none for a condition that places
// none (empty, the wildcard, a weak tag, a list).
orvo::Result<std::optional<Time>> ConditionTime(const webdav::ConditionalMatch& m);

}  // namespace orvo::engines::web::dav::caldav
