// Free time of a user during working hours: busy ranges from the user's own
// calendars that count for free-busy (recurring events expanded), nights
// outside the work time, and the free windows between them, per day of the
// viewer's zone. The public free-time page serves it by token; the event
// planner runs it for every participant and resource.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"
#include "internal/types/groupware.h"

namespace orvo::engines::web::dav::caldav {

using common::Context;
using Time = std::chrono::system_clock::time_point;

// A zone of a fixed offset east of UTC.
using Offset = std::chrono::seconds;

// The owner zone of a "+03" text: whole hours, a text that is no number is 0.
Offset HoursOffset(std::string_view tz);
// The date of t in the zone as YYYY-MM-DD and its time as HH:MM.
std::string DateText(Time t, Offset zone);
std::string HourMinute(Time t, Offset zone);
// Midnight of t's date in the zone.
Time bod(Time t, Offset zone);
// t with its date moved by the months in the zone, the time of day kept; a
// day the month lacks runs over into the next (31 August + 6 months is
// 3 March, or 2 March in a leap year).
Time AddMonths(Time t, int months, Offset zone);

// A range of time, busy unless Free.
struct rawRange {
  Time Start{};
  Time End{};
  bool Free = false;
};

// The most occurrences of one recurrence rule that the calculation keeps;
// a rule with more is cut there (a debug line says so).
inline constexpr std::size_t kMaxOccurrences = 20000;

// The busy ranges of a recurring event of start..end under the RRULE text:
// every occurrence from the event's start up to until, both included, as a
// range of the event's length plus the gap. Occurrences that end before from
// are not kept (they cannot reach a day of the calculation). A rule that
// does not read gives nothing.
std::vector<rawRange> computeScheduledObject(Time start, Time end, const std::string& rule,
                                             std::chrono::seconds gap, Time from, Time until);
// The ranges sorted and merged where they overlap or touch; all busy.
std::vector<rawRange> unwindRRs(std::vector<rawRange> ranges);
// The ranges with a free range between each two.
std::vector<rawRange> insertFreeTime(const std::vector<rawRange>& ranges);
// The ranges cut to dayStart..dayEnd, a busy one at either end dropped.
std::vector<rawRange> cutToViewerDay(const std::vector<rawRange>& ranges, Time dayStart,
                                     Time dayEnd);

// The free windows of the user of the settings per work day of the viewer's
// zone (tzOffsetMins east of UTC), from start (now when absent) for six
// months, or two with the settings' restriction, and not after end; objects
// whose number is in exclude do not count.
orvo::Result<types::ShareFreeTimeCalendar> CalculateFreeTime(
    const Context& ctx, const std::string& domain, const types::ShareFreeTimeData& data,
    std::int64_t tzOffsetMins, std::optional<Time> start, std::optional<Time> end,
    const std::vector<std::int64_t>& excludeCalObjectsIds);

// GET /backend/shared/free_time/:token?timezone=MINUTES_WEST: the page's
// free time, without authentication (the token names the page and its
// domain).
orvo::Error GetFreeTimeHandler(router::Ctx& c);

}  // namespace orvo::engines::web::dav::caldav
