// The planner's free-time search: the windows of each day of a day, a week
// or a month in which every participant is free (local users by their
// free-time settings and calendars, outside ones by their answers to the
// event's approval), one resource of each requested kind is free, and the
// event fits.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "internal/common/context.h"
#include "internal/engines/router/router.h"
#include "internal/engines/web/dav/caldav/freetime.h"
#include "internal/types/groupware.h"

namespace orvo::engines::ui::handlers::user::calendars::events {

using router::Ctx;
using Time = std::chrono::system_clock::time_point;
using Window = types::ShareFreeTimeDayElement;
using Windows = std::vector<Window>;
// Per day, one list of windows per contributor.
using DayMap = std::map<std::string, std::vector<Windows>>;

struct findTimeRequest {
  std::optional<std::int64_t> EventId;
  std::string Depth;
  Time Start{};
  std::int64_t DurationMins = 0;
  std::vector<std::string> Participants;
  std::vector<types::EventResourceData> Resources;
  std::int64_t TzOffsetMins = 0;
  bool IncludeCreator = false;
};
BOOST_DESCRIBE_STRUCT(findTimeRequest, (),
                      (EventId, Depth, Start, DurationMins, Participants, Resources, TzOffsetMins,
                       IncludeCreator))

struct findTimeReply {
  std::map<std::string, Windows> intersection;
  bool only_external_users = true;
  std::vector<std::string> external_users;
  std::vector<std::string> external_users_without_free_time;
  std::vector<types::EventResourceData> resources;
};
BOOST_DESCRIBE_STRUCT(findTimeReply, (),
                      (intersection, only_external_users, external_users,
                       external_users_without_free_time, resources))

// The windows in which both lists (each in ascending order) are free, the
// resource ids of a's window before b's.
Windows getIntersect(const Windows& a, const Windows& b);
// One list, without overlaps, of the windows in which one of two resources
// of an entry is free, each window served by one of them; where both are,
// the longer window takes the overlap.
Windows getJoin(const Windows& a, const Windows& b);
// The days that hold exactly n lists, their lists intersected, windows
// shorter than the duration dropped, days without a window left out.
std::map<std::string, Windows> foundIntersection(const DayMap& days, std::size_t n,
                                                 web::dav::caldav::Offset viewer,
                                                 std::chrono::seconds duration);
// An outside participant's chosen slots for the event, merged per viewer
// day; none without an event or an answer.
orvo::Result<std::optional<std::map<std::string, Windows>>> getExternalFreeTime(
    const common::Context& ctx, const std::string& domain, std::optional<std::int64_t> eventId,
    const std::string& address, std::int64_t viewerMins);

// POST /calendars/events/find_time.
orvo::Error FindTime(Ctx& c);

}  // namespace orvo::engines::ui::handlers::user::calendars::events
