/*
 * Turns a user's calendars into free windows by subtraction: what is neither an event nor a night
 * outside work is free. Busy ranges are gathered once and filed under the viewer's dates they
 * touch; each work day then passes through unwindRRs, insertFreeTime and cutToViewerDay in that
 * order, as the second needs sorted ranges that do not overlap and the third relies on the free
 * ones being in place. Times stay absolute instants; an offset is added only to find a date or a
 * clock reading and taken off again to return. The handler runs the same calculation from the
 * present moment.
 */
#include "internal/engines/web/dav/caldav/freetime.h"

#include <fmt/format.h>

#include <date/date.h>
#include <libical/ical.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/mailnet/pages.h"
#include "internal/engines/ui/tools/query.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/engines/web/dav/caldav/backend.h"
#include "internal/plugins/mailstorage/iface.h"

namespace orvo::engines::web::dav::caldav {

namespace trace = common::trace;
namespace journal = common::journal;
namespace mailstorage = plugins::mailstorage;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPageNotFound = "Страница не найдена";
constexpr auto kDay = std::chrono::hours(24);

// Adds the offset before cutting to the date and rounds down, so 22:00 UTC on 31 December is 1
// January at +03. The result only names the date: a caller that needs the instant of its midnight
// has to take the offset off again.
date::sys_days LocalDays(Time t, Offset zone) {
  return std::chrono::floor<date::days>(std::chrono::floor<std::chrono::seconds>(t) + zone);
}

Time FromSeconds(std::int64_t secs) { return Time(std::chrono::seconds(secs)); }

// One work-time entry "HH:MM" as the time after midnight it names.
std::chrono::minutes ClockTime(const std::string& entry) {
  // A part that is no number counts as 0 and anything after a second colon is ignored. Hours have
  // no upper limit: "24:30" is 1470 minutes, which puts the end of work on the next date.
  const auto colon = entry.find(':');
  const auto h = ui::tools::Atoi(std::string_view(entry).substr(0, colon)).value_or(0);
  std::int64_t m = 0;
  if (colon != std::string::npos) {
    std::string_view rest = std::string_view(entry).substr(colon + 1);
    m = ui::tools::Atoi(rest.substr(0, rest.find(':'))).value_or(0);
  }
  return std::chrono::hours(h) + std::chrono::minutes(m);
}

std::string ListText(const std::vector<std::string>& list) {
  return fmt::format("[{}]", fmt::join(list, " "));
}

}  // namespace

Offset HoursOffset(std::string_view tz) {
  return std::chrono::hours(ui::tools::Atoi(tz).value_or(0));
}

// The fixed order of year, month and day makes comparing two texts the same as comparing dates;
// CalculateFreeTime depends on it when it files ranges.
std::string DateText(Time t, Offset zone) { return date::format("%Y-%m-%d", LocalDays(t, zone)); }

std::string HourMinute(Time t, Offset zone) {
  const auto local = std::chrono::floor<std::chrono::minutes>(t) + zone;
  return date::format("%H:%M", local);
}

Time bod(Time t, Offset zone) { return Time(LocalDays(t, zone) - zone); }

Time AddMonths(Time t, int months, Offset zone) {
  const auto day = LocalDays(t, zone);
  const auto timeOfDay = t + zone - Time(day);
  const date::year_month_day ymd(day);
  // Months are counted from year 0, with January as 0. For 31 August 2026 plus 6: 24312 + 7 + 6 =
  // 24325, which is year 2027 and month 2; adding 30 days to 1 February gives 3 March.
  const int total = int(ymd.year()) * 12 + int(unsigned(ymd.month())) - 1 + months;
  const int y = total >= 0 ? total / 12 : -((11 - total) / 12);
  const int m = total - y * 12 + 1;
  const date::sys_days first = date::year(y) / date::month(unsigned(m)) / date::day(1);
  return Time(first + date::days(unsigned(ymd.day()) - 1)) + timeOfDay - zone;
}

std::vector<rawRange> computeScheduledObject(Time start, Time end, const std::string& rule,
                                             std::chrono::seconds gap, Time from, Time until) {
  std::vector<rawRange> out;
  icalrecurrencetype rt = icalrecurrencetype_from_string(rule.c_str());
  if (rt.freq == ICAL_NO_RECURRENCE) {
    icalerror_clear_errno();
    return out;
  }
  icaltimezone* utc = icaltimezone_get_utc_timezone();
  const auto length = end - start + gap;
  // A rule without a count repeats the same way after every whole period
  // of its frequency (interval × second, minute, hour, day or week), so the
  // walk begins at the last such point before the kept ranges start instead
  // of at the event's start: a rule of every second since a year ago costs
  // the window, not the year. Months and years are few enough to walk.
  std::int64_t period = 0;
  switch (rt.freq) {
    case ICAL_SECONDLY_RECURRENCE:
      period = 1;
      break;
    case ICAL_MINUTELY_RECURRENCE:
      period = 60;
      break;
    case ICAL_HOURLY_RECURRENCE:
      period = 3600;
      break;
    case ICAL_DAILY_RECURRENCE:
      period = 86400;
      break;
    case ICAL_WEEKLY_RECURRENCE:
      period = 604800;
      break;
    default:
      break;
  }
  // An interval below 1 counts as 1. For months and years the period stays 0, which turns the
  // skipping off.
  period *= std::max<std::int64_t>(1, rt.interval);
  Time first = start;
  const Time skipTo = from - length;
  // A counted rule has to be walked from the event's start, since its earlier occurrences use up
  // the count. Otherwise only whole periods are skipped: a weekly event 10 days behind moves on 7
  // days and keeps its weekday.
  if (rt.count == 0 && period > 0 && skipTo > start) {
    const auto behind = std::chrono::duration_cast<std::chrono::seconds>(skipTo - start).count();
    first = start + std::chrono::seconds(behind / period * period);
  }
  // libical counts whole seconds, so the part below a second is set aside and added back to each
  // occurrence.
  const auto firstSecs = std::chrono::floor<std::chrono::seconds>(first);
  const auto fraction = first - Time(firstSecs);
  icalrecur_iterator* it = icalrecur_iterator_new(
      rt, icaltime_from_timet_with_zone(firstSecs.time_since_epoch().count(), 0, utc));
  if (!it) {
    icalerror_clear_errno();
    return out;
  }
  std::unique_ptr<icalrecur_iterator, void (*)(icalrecur_iterator*)> guard(it,
                                                                           icalrecur_iterator_free);
  for (;;) {
    const icaltimetype next = icalrecur_iterator_next(it);
    if (icaltime_is_null_time(next)) break;
    const Time t = FromSeconds(icaltime_as_timet_with_zone(next, utc)) + fraction;
    // Occurrences come in rising order, so the first one past the end finishes the walk, while one
    // that is too early is only passed over.
    if (t > until) break;
    if (t + length < from) continue;
    // Reached only when one more occurrence would be kept, so a rule with exactly kMaxOccurrences
    // is not reported as cut.
    if (out.size() == kMaxOccurrences) {
      journal::Debug(
          fmt::format("free time: the rule {} of the event starting {} has more than {} "
                      "occurrences; the rest do not count",
                      rule, DateText(start, {}), kMaxOccurrences));
      break;
    }
    out.push_back({t, t + length, false});
  }
  return out;
}

std::vector<rawRange> unwindRRs(std::vector<rawRange> ranges) {
  std::vector<rawRange> out;
  if (ranges.empty()) return out;
  std::sort(ranges.begin(), ranges.end(),
            [](const rawRange& a, const rawRange& b) { return a.Start < b.Start; });
  rawRange cur{ranges.front().Start, ranges.front().End, false};
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& r = ranges[i];
    // Only a real gap closes the current range. Touching ranges join, or insertFreeTime would put
    // an empty free window between them; a range that lies inside the current one changes nothing.
    if (r.Start > cur.End) {
      out.push_back(cur);
      cur = {r.Start, r.End, false};
    } else if (r.End > cur.End) {
      cur.End = r.End;
    }
  }
  out.push_back(cur);
  return out;
}

std::vector<rawRange> insertFreeTime(const std::vector<rawRange>& ranges) {
  std::vector<rawRange> out;
  // Expects sorted ranges that do not overlap. Nothing is free before the first or after the last,
  // so the caller has to supply busy ranges that reach beyond the day.
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) out.push_back({ranges[i - 1].End, ranges[i].Start, true});
    out.push_back(ranges[i]);
  }
  return out;
}

std::vector<rawRange> cutToViewerDay(const std::vector<rawRange>& ranges, Time dayStart,
                                     Time dayEnd) {
  std::vector<rawRange> out;
  for (auto r : ranges) {
    if (r.Start >= dayStart && r.End <= dayEnd) {
      out.push_back(r);
    } else if (r.Start < dayStart && r.End > dayStart) {
      r.Start = dayStart;
      out.push_back(r);
    } else if (r.End > dayEnd && r.Start < dayEnd) {
      r.End = dayEnd;
      out.push_back(r);
    }
  }
  // A day taken whole is left with one busy range: the first line removes it, and the second then
  // needs its own check for an empty list. Busy ranges between two free ones remain.
  if (!out.empty() && !out.front().Free) out.erase(out.begin());
  if (!out.empty() && !out.back().Free) out.pop_back();
  return out;
}

orvo::Result<types::ShareFreeTimeCalendar> CalculateFreeTime(
    const Context& ctx, const std::string& domain, const types::ShareFreeTimeData& data,
    std::int64_t tzOffsetMins, std::optional<Time> start, std::optional<Time> end,
    const std::vector<std::int64_t>& excludeCalObjectsIds) {
  const auto& wt = data.WorkTime;
  if (wt.size() < 2 || wt[0].find(':') == std::string::npos || wt[1].find(':') == std::string::npos)
    return Fail(trace::Trace(
        orvo::NewError(fmt::format("data.WorkTime has wrong format: {}", ListText(wt)))));

  types::ShareFreeTimeCalendar result;
  result.TwoMonthRestriction = data.TwoMonthRestriction;
  const Offset viewer = std::chrono::minutes(tzOffsetMins);
  const Offset owner = HoursOffset(data.Timezone);

  auto plugin = mailstorage::GetPlugin<mailstorage::Calendars>(domain);
  if (!plugin) return Fail(trace::Trace(plugin.error()));
  auto cals = (*plugin)->GetUserCalendars(ctx, domain, data.Email, {});
  if (!cals) return Fail(trace::Trace(cals.error()));

  const Time now = std::chrono::system_clock::now();
  const Time ref = start.value_or(now);
  const Time firstDay = bod(ref, viewer);
  const Time expandUntil = AddMonths(now, 6, {});
  const std::chrono::seconds gap = std::chrono::minutes(data.TimeBetweenEventsMins);
  const std::set<std::int64_t> exclude(excludeCalObjectsIds.begin(), excludeCalObjectsIds.end());

  std::vector<rawRange> busy;
  for (auto cal : cals->Items) {
    if (!cal.AllowFreebusy) continue;
    // For this query only: a calendar with no lower bound is read from one
    // week back.
    cal.ShowFromNWeeks += 1;
    auto objects = (*plugin)->GetCalendarObjects(ctx, domain, cal, start, end);
    if (!objects) return Fail(trace::Trace(objects.error()));
    for (const auto& o : *objects) {
      if (o.Transparent || exclude.contains(o.Id)) continue;
      if (!o.Scheduled) {
        // The gap is added after the event only. Recurring events get it inside
        // computeScheduledObject.
        busy.push_back({o.Start, o.End + gap, false});
        continue;
      }
      auto full = (*plugin)->GetCalendarObjectData(ctx, domain, cal.Id, o.Uid);
      if (!full) return Fail(trace::Trace(full.error()));
      if (!*full) continue;
      const auto& bytes = (*full)->Data;
      auto comp =
          DecodeStored(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      if (!comp) return Fail(trace::Trace(comp.error()));
      auto ranges = computeScheduledObject(o.Start, o.End, GetScheduled(*comp).second, gap,
                                           firstDay, expandUntil);
      busy.insert(busy.end(), ranges.begin(), ranges.end());
    }
  }

  // Each range under every viewer date it touches, so that a day merges
  // only its own.
  std::map<std::string, std::vector<rawRange>> byDate;
  for (const auto& r : busy) {
    // An event from 23:00 to 01:00 goes under both dates, each time uncut; cutToViewerDay trims it
    // later.
    const std::string last = DateText(r.End, viewer);
    for (Time d = bod(r.Start, viewer);; d += kDay) {
      std::string date = DateText(d, viewer);
      if (date > last) break;
      byDate[std::move(date)].push_back(r);
    }
  }

  const Time sixMonths = AddMonths(ref, 6, viewer);
  const Time twoMonths = AddMonths(ref, 2, viewer);
  const auto workStartAt = ClockTime(wt[0]);
  const auto workEndAt = ClockTime(wt[1]);
  for (Time day = ref;; day += kDay) {
    if (day > sixMonths || (data.TwoMonthRestriction && day > twoMonths)) break;
    // day carries the time of day of ref, and equality passes: from Monday 00:00 to an end of
    // Tuesday 00:00 both days are listed.
    if (end && day > *end) break;
    // The owner's date that the viewer's day mostly covers: taken at the
    // present time of day, it is the next or the previous date whenever the
    // two zones stand on different dates at that hour, and the owner's
    // working day went under the viewer's wrong date.
    const Time dayStart = bod(day, viewer);
    const auto ownerDate = LocalDays(dayStart + std::chrono::hours(12), owner);
    // Weekdays are numbered from Sunday as 0, as WorkDays holds them in text. A day off gets no
    // entry at all in the result.
    const std::string weekday = std::to_string(date::weekday(ownerDate).c_encoding());
    if (std::find(data.WorkDays.begin(), data.WorkDays.end(), weekday) == data.WorkDays.end())
      continue;
    const Time midnight = Time(ownerDate) - owner;
    const Time workStart = midnight + workStartAt;
    const Time workEnd = midnight + workEndAt;

    const std::string date = DateText(day, viewer);
    std::vector<rawRange> ranges;
    if (auto it = byDate.find(date); it != byDate.end()) ranges = it->second;
    // Adds the nights from two days before to two days after as busy, since the viewer's day can
    // reach into the owner's previous or next one. The inner nights are added twice and merge
    // away.
    for (int k = -1; k <= 1; ++k) {
      ranges.push_back({workEnd + (k - 1) * kDay, workStart + k * kDay, false});
      ranges.push_back({workEnd + k * kDay, workStart + (k + 1) * kDay, false});
    }
    auto cut =
        cutToViewerDay(insertFreeTime(unwindRRs(std::move(ranges))), dayStart, dayStart + kDay);
    // Creates the entry even when no window follows, so a fully booked work day is an empty list
    // and differs from a day off.
    auto& list = result.DayToData[date];
    for (const auto& r : cut) {
      if (!r.Free) continue;
      types::ShareFreeTimeDayElement e;
      e.Free = true;
      e.Start = HourMinute(r.Start, viewer);
      e.End = HourMinute(r.End, viewer);
      e.RawStart = r.Start;
      e.RawEnd = r.End;
      list.push_back(std::move(e));
    }
  }
  return result;
}

orvo::Error GetFreeTimeHandler(router::Ctx& c) {
  const std::string token = c.Param("token");
  const std::string domain = common::util::mailnet::GetDomainFromSharedPageToken(token);
  auto plugin = mailstorage::GetPlugin<mailstorage::FreeTime>(domain);
  if (!plugin) return ui::tools::ServeError(c, plugin.error());
  auto data = (*plugin)->GetShareFreeTimeDataByToken(c.Context(), domain, token);
  if (!data) return ui::tools::ServeError(c, data.error());
  if (!*data) return ui::tools::ServeStatus(c, 422, kPageNotFound);
  // The page sends minutes west of UTC and the calculation wants east, so -180 becomes 180 for
  // +03. A missing or unreadable value means UTC.
  const std::int64_t offset = -ui::tools::Atoi(c.QueryParam("timezone")).value_or(0);
  auto ft = CalculateFreeTime(c.Context(), domain, **data, offset, std::nullopt, std::nullopt, {});
  if (!ft) return ui::tools::ServeError(c, ft.error());
  return ui::tools::ServeData(c, *ft);
}

}  // namespace orvo::engines::web::dav::caldav
