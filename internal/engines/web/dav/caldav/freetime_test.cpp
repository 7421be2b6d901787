// Free time over the real calendar store: work days and windows in the
// owner's and the viewer's zones, busy time of one-off and recurring
// events, what does not count, the limits of the period; the steps of the
// calculation; recurrence expansion compared with python3-dateutil.
#include "internal/engines/web/dav/caldav/freetime.h"

#include <gtest/gtest.h>

#include <date/date.h>
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <functional>
#include <set>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/engines/web/dav/caldav/store_fixture.h"

namespace orvo::engines::web::dav::caldav {
namespace {

using namespace storetest;
using Day = std::vector<std::pair<std::string, std::string>>;

constexpr auto kDay = std::chrono::hours(24);
const Offset kPlus3 = std::chrono::hours(3);

// Writes UTC as iCalendar does, cut to whole seconds, since date::format would print a fraction
// otherwise. The recurrence test compares these texts with the ones Python prints.
std::string Z(Time t) {
  return date::format("%Y%m%dT%H%M%SZ", std::chrono::floor<std::chrono::seconds>(t));
}

// A Monday at 00:00 of the zone +03, at least a week ahead.
Time NextMonday() {
  // The weekday has to be asked at +03: midnight there is 21:00 UTC of the day before, so without
  // the offset the loop would stop on the Tuesday.
  Time d = bod(std::chrono::system_clock::now(), kPlus3) + 7 * kDay;
  while (date::weekday(std::chrono::floor<date::days>(d + kPlus3)) != date::Monday) d += kDay;
  return d;
}

// Tells a date missing from the result, which a day off gives, from a work day without windows:
// the first yields the pair "absent" and "", the second an empty list.
Day Windows(const types::ShareFreeTimeCalendar& r, const std::string& date) {
  Day out;
  auto it = r.DayToData.find(date);
  if (it == r.DayToData.end()) return {{"absent", ""}};
  for (const auto& e : it->second) out.emplace_back(e.Start, e.End);
  return out;
}

// Runs CalculateFreeTime over a real calendar store for an owner at +03 who works Monday to Friday
// from 10:00 to 19:00. A test that needs other settings changes a copy of these.
class FreeTime : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    settings.Domain = kDomain;
    settings.Email = "alice@example.org";
    settings.Timezone = "+03";
    settings.WorkDays = {"1", "2", "3", "4", "5"};
    settings.WorkTime = {"10:00", "19:00"};
    own = NewCalendar("alice@example.org", "work");
  }
  // Stores an event of the user in the calendar.
  void Add(const std::string& user, std::int64_t cal, const std::string& uid, Time start, Time end,
           const std::string& extra = "") {
    // The times are stored in UTC. Callers end each line of extra with its own line break.
    auto [status, text] = Put(user, FormFullPath(user, cal, uid),
                              Event(uid, extra, "DTSTART:" + Z(start), "DTEND:" + Z(end)));
    ASSERT_EQ(status, 0) << text;
  }
  types::ShareFreeTimeData settings;
  std::int64_t own = 0;
};

TEST_F(FreeTime, CasesOverTheStore) {
  // Everything is placed from this Monday, midnight at +03, so the cases do not depend on the day
  // the test runs.
  const Time mon = NextMonday();
  const auto h = [](int n) { return std::chrono::hours(n); };
  const std::string monDate = DateText(mon, kPlus3);
  const std::string tueDate = DateText(mon + kDay, kPlus3);
  const std::string wedDate = DateText(mon + 2 * kDay, kPlus3);
  using Prepare = std::function<void(types::ShareFreeTimeData&, std::int64_t cal)>;
  const Prepare nothing = [](types::ShareFreeTimeData&, std::int64_t) {};
  struct Case {
    std::string name;
    Prepare prepare;
    int viewerMins;
    std::vector<std::pair<std::string, Day>> expect;
    // Where the days are counted from, after Monday 00:00 at +03.
    std::chrono::hours from{0};
  };
  // Times are given from Monday 00:00 at +03, the owner's zone.
  const std::vector<Case> cases = {
      {"no events",
       nothing,
       180,
       {{monDate, {{"10:00", "19:00"}}},
        {DateText(mon + 5 * kDay, kPlus3), {{"absent", ""}}},
        {DateText(mon + 6 * kDay, kPlus3), {{"absent", ""}}}}},
      {"an event 12:00 to 13:00 with a gap of 15 minutes",
       [&](types::ShareFreeTimeData& s, std::int64_t cal) {
         s.TimeBetweenEventsMins = 15;
         Add(s.Email, cal, "noon", mon + h(12), mon + h(13));
       },
       180,
       {{monDate, {{"10:00", "12:00"}, {"13:15", "19:00"}}}, {tueDate, {{"10:00", "19:00"}}}}},
      {"owner at +03, viewer at +05", nothing, 300, {{monDate, {{"12:00", "21:00"}}}}},
      {"counted from 23:00 at +03, already the next day at +05: the days are the viewer's",
       nothing,
       300,
       {{DateText(mon + 4 * kDay, kPlus3), {{"12:00", "21:00"}}},
        {DateText(mon + 5 * kDay, kPlus3), {{"absent", ""}}}},
       h(23)},
      {"an event 18:00 to 23:00 ends the free time at 18:00; one 23:00 to 01:00 blocks no work",
       [&](types::ShareFreeTimeData& s, std::int64_t cal) {
         // The evening event crosses the end of work at 19:00 and merges with the night. The
         // second lies wholly between 19:00 and 10:00, so neither of its two dates loses time.
         Add(s.Email, cal, "evening", mon + h(18), mon + h(23));
         Add(s.Email, cal, "night", mon + kDay + h(23), mon + 2 * kDay + h(1));
       },
       180,
       {{monDate, {{"10:00", "18:00"}}},
        {tueDate, {{"10:00", "19:00"}}},
        {wedDate, {{"10:00", "19:00"}}}}},
      {"a work day taken whole stays as an empty day",
       [&](types::ShareFreeTimeData& s, std::int64_t cal) {
         Add(s.Email, cal, "all", mon + h(9), mon + h(20));
       },
       180,
       {{monDate, {}}, {tueDate, {{"10:00", "19:00"}}}}},
      {"a calendar without free-busy, a transparent event, a calendar shared with the owner",
       [&](types::ShareFreeTimeData& s, std::int64_t cal) {
         // Three kinds of time that must not count: a calendar made with free-busy off, a
         // transparent event, and an event in another user's calendar that is shared with the
         // owner. Monday stays free from 10:00 to 19:00.
         const auto hidden = NewCalendar(s.Email, "hidden", false);
         Add(s.Email, hidden, "hidden", mon + h(11), mon + h(12));
         Add(s.Email, cal, "transparent", mon + h(13), mon + h(14), "TRANSP:TRANSPARENT\r\n");
         const auto bobs = NewCalendar("bob@example.org", "bob's");
         Share(bobs, s.Email, "all");
         Add("bob@example.org", bobs, "bobs", mon + h(15), mon + h(16));
       },
       180,
       {{monDate, {{"10:00", "19:00"}}}}},
      {"a work time to 24:30 runs over midnight",
       [](types::ShareFreeTimeData& s, std::int64_t) {
         // Each work time now ends at 00:30 of the next date. Monday therefore starts with the
         // half hour left from the day before, and its own window is cut at midnight, shown as
         // 00:00.
         s.WorkTime = {"09:30", "24:30"};
       },
       180,
       {{monDate, {{"00:00", "00:30"}, {"09:30", "00:00"}}}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has an owner of its own.
    auto s = settings;
    // The store is shared by the whole loop, so events of an earlier case would otherwise block
    // time in the next.
    s.Email = fmt::format("owner{}@example.org", ++n);
    const auto cal = NewCalendar(s.Email, "work");
    c.prepare(s, cal);
    // In the case that counts from 23:00 at +03 the viewer at +05 is already at 01:00 on Tuesday.
    // The owner's date has to come from the viewer's noon; taken at 23:00 it would be a day
    // behind, and Saturday would show Friday's work time.
    auto r = CalculateFreeTime(ctx, kDomain, s, c.viewerMins, mon + c.from, mon + 7 * kDay, {});
    ASSERT_TRUE(r) << r.error().Text();
    for (const auto& [date, want] : c.expect) EXPECT_EQ(Windows(*r, date), want) << date;
  }
}

TEST_F(FreeTime, WithoutAStartEveryWeekdayFromTodayForSixMonthsOrTwo) {
  for (bool two : {false, true}) {
    SCOPED_TRACE(two ? "two months" : "six months");
    auto s = settings;
    s.TwoMonthRestriction = two;
    const Time now = std::chrono::system_clock::now();
    auto r = CalculateFreeTime(ctx, kDomain, s, 180, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->TwoMonthRestriction, two);
    // Every weekday from today to the same date months later, both included.
    const date::year_month_day today(std::chrono::floor<date::days>(now + kPlus3));
    // A day the month lacks runs over into the next month.
    const date::sys_days last(today + date::months(two ? 2 : 6));
    std::set<std::string> want;
    for (auto d = date::sys_days(today); d <= last; d += date::days(1))
      if (date::weekday(d) != date::Saturday && date::weekday(d) != date::Sunday)
        want.insert(date::format("%Y-%m-%d", d));
    std::set<std::string> got;
    for (const auto& [date, list] : r->DayToData) got.insert(date);
    EXPECT_EQ(got, want);
    // Today counts in full as well: windows begin at the start of work even when the test runs
    // later in the day.
    for (const auto& [date, list] : r->DayToData)
      EXPECT_EQ(Windows(*r, date), (Day{{"10:00", "19:00"}})) << date;
  }
}

TEST_F(FreeTime, AWeeklyMeetingOfAYearAgoBlocksEveryWeekToSixMonthsAhead) {
  // 14:00 to 15:00 at +03 on a Wednesday a year ago, every week.
  Time first = NextMonday() - 53 * 7 * kDay + 2 * kDay + std::chrono::hours(14);
  // The series begins 53 weeks before the week of the coming Monday, so the occurrences in the
  // result exist only through the rule.
  Add(settings.Email, own, "weekly", first, first + std::chrono::hours(1), "RRULE:FREQ=WEEKLY\r\n");
  auto r = CalculateFreeTime(ctx, kDomain, settings, 180, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(r) << r.error().Text();
  int wednesdays = 0;
  for (const auto& [date, list] : r->DayToData) {
    int y = 0;
    unsigned m = 0, dd = 0;
    ASSERT_EQ(std::sscanf(date.c_str(), "%d-%u-%u", &y, &m, &dd), 3);
    const date::sys_days d = date::year(y) / m / dd;
    const Day want = date::weekday(d) == date::Wednesday
                         ? Day{{"10:00", "14:00"}, {"15:00", "19:00"}}
                         : Day{{"10:00", "19:00"}};
    wednesdays += date::weekday(d) == date::Wednesday;
    EXPECT_EQ(Windows(*r, date), want) << date;
  }
  // Six months have at least 181 days, which is 25 whole weeks. The bound keeps the loop from
  // passing on an empty result.
  EXPECT_GE(wednesdays, 25);
}

TEST_F(FreeTime, AnExcludedObjectDoesNotCount) {
  const Time mon = NextMonday();
  Add(settings.Email, own, "planned", mon + std::chrono::hours(12), mon + std::chrono::hours(13));
  // Exclusion works by the store's object numbers, not the UID, so they are looked up first.
  // Without them 12:00 to 13:00 would be busy.
  auto ids = storage->GetCalsObjectsIds(ctx, kDomain, "planned");
  ASSERT_TRUE(ids) << ids.error().Text();
  auto r = CalculateFreeTime(ctx, kDomain, settings, 180, mon, mon + kDay, *ids);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Windows(*r, DateText(mon, kPlus3)), (Day{{"10:00", "19:00"}}));
}

TEST_F(FreeTime, AWorkTimeWithoutColonsOrOneEntryIsRefused) {
  for (const auto& [wt, text] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"10", "19"}, "data.WorkTime has wrong format: [10 19]"},
           {{"10:00"}, "data.WorkTime has wrong format: [10:00]"},
           {{}, "data.WorkTime has wrong format: []"}}) {
    // The work time is checked before the calendars are read, and both entries need a colon.
    // UnTrace takes the trace wrapping off so that the bare message can be compared.
    auto s = settings;
    s.WorkTime = wt;
    auto r = CalculateFreeTime(ctx, kDomain, s, 180, std::nullopt, std::nullopt, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(common::trace::UnTrace(r.error()).Text(), text);
  }
}

TEST_F(FreeTime, TheResultsJsonHasEmptyDaysAsListsAndNoResourceIds) {
  const Time mon = NextMonday();
  // Monday is booked from 09:00 to 20:00 and has no window. The end given, Tuesday 00:00, still
  // includes Tuesday, whose single window shows the fields.
  Add(settings.Email, own, "all", mon + std::chrono::hours(9), mon + std::chrono::hours(20));
  auto r = CalculateFreeTime(ctx, kDomain, settings, 180, mon, mon + kDay, {});
  ASSERT_TRUE(r) << r.error().Text();
  auto v = common::jsoncodec::ToValue(*r);
  const auto& days = v.at("DayToData").as_object();
  EXPECT_TRUE(days.at(DateText(mon, kPlus3)).as_array().empty());
  const auto& tue = days.at(DateText(mon + kDay, kPlus3)).as_array();
  ASSERT_EQ(tue.size(), 1u);
  EXPECT_TRUE(tue[0].at("ResourcesIds").is_null());
  EXPECT_TRUE(tue[0].at("Free").as_bool());
}

// ---- the steps

Time T(int hour, int minute = 0) {
  // Hours are counted from midnight UTC on a fixed date and may leave the day: T(-4) is 20:00 on
  // the day before.
  return Time(date::sys_days(date::year(2027) / 1 / 4)) + std::chrono::hours(hour) +
         std::chrono::minutes(minute);
}

std::vector<std::tuple<int, int, bool>> Hours(const std::vector<rawRange>& rs) {
  std::vector<std::tuple<int, int, bool>> out;
  for (const auto& r : rs)
    out.emplace_back(std::chrono::duration_cast<std::chrono::minutes>(r.Start - T(0)).count(),
                     std::chrono::duration_cast<std::chrono::minutes>(r.End - T(0)).count(),
                     r.Free);
  return out;
}

TEST(FreeTimeSteps, MergeInsertAndCut) {
  // Overlapping, touching and apart, given out of order.
  auto merged = unwindRRs(
      {{T(12), T(13)}, {T(9), T(10)}, {T(10), T(11)}, {T(9, 30), T(9, 45)}, {T(12, 30), T(14)}});
  // 09:30 to 09:45 lies inside 09:00 to 10:00, which touches 10:00 to 11:00, so all three become
  // 540 to 660. 12:00 to 13:00 and 12:30 to 14:00 overlap into 720 to 840.
  EXPECT_EQ(Hours(merged),
            (std::vector<std::tuple<int, int, bool>>{{540, 660, false}, {720, 840, false}}));
  auto withFree = insertFreeTime(merged);
  EXPECT_EQ(Hours(withFree), (std::vector<std::tuple<int, int, bool>>{
                                 {540, 660, false}, {660, 720, true}, {720, 840, false}}));
  // A day of 06:00 to 18:00: the night before reaches in, the last range
  // reaches out; busy ranges at either end go.
  auto cut = cutToViewerDay(
      {{T(-4), T(7), false}, {T(7), T(8), true}, {T(8), T(20), false}, {T(20), T(22), true}}, T(6),
      T(18));
  // The busy ranges are trimmed to 06:00 to 07:00 and 08:00 to 18:00 and then dropped from the
  // ends; 20:00 to 22:00 lies outside. Only 07:00 to 08:00 is left.
  EXPECT_EQ(Hours(cut), (std::vector<std::tuple<int, int, bool>>{{420, 480, true}}));
  // Free ranges at the ends are trimmed, not dropped: 05:00 to 07:00 starts at 06:00 and 17:00 to
  // 19:00 stops at 18:00.
  auto kept = cutToViewerDay({{T(5), T(7), true}, {T(17), T(19), true}}, T(6), T(18));
  EXPECT_EQ(Hours(kept),
            (std::vector<std::tuple<int, int, bool>>{{360, 420, true}, {1020, 1080, true}}));
}

TEST(FreeTimeSteps, ZonesAndMonths) {
  using date::sys_days;
  const auto at = [](int y, unsigned m, unsigned d, int hh = 12) {
    return Time(sys_days(date::year(y) / m / d)) + std::chrono::hours(hh);
  };
  // The first four cover a day that February lacks, with and without a leap day, a month that has
  // the day, and the step over a year's end.
  EXPECT_EQ(AddMonths(at(2026, 8, 31), 6, {}), at(2027, 3, 3));
  EXPECT_EQ(AddMonths(at(2027, 8, 31), 6, {}), at(2028, 3, 2));
  EXPECT_EQ(AddMonths(at(2026, 10, 31), 2, {}), at(2026, 12, 31));
  EXPECT_EQ(AddMonths(at(2026, 12, 31), 2, {}), at(2027, 3, 3));
  // 23:00 UTC on 31 August is 1 September at +03: months are counted there.
  EXPECT_EQ(AddMonths(at(2026, 8, 31, 23), 6, kPlus3), at(2027, 2, 28, 23));
  EXPECT_EQ(HoursOffset("+03"), std::chrono::hours(3));
  EXPECT_EQ(HoursOffset("-05"), std::chrono::hours(-5));
  EXPECT_EQ(HoursOffset("3"), std::chrono::hours(3));
  // The whole text has to be a number, so this one gives 0 and not 3.
  EXPECT_EQ(HoursOffset("+3:30"), std::chrono::hours(0));
  EXPECT_EQ(HoursOffset("x"), std::chrono::hours(0));
  EXPECT_EQ(DateText(at(2026, 12, 31, 22), kPlus3), "2027-01-01");
  EXPECT_EQ(HourMinute(at(2026, 12, 31, 22), kPlus3), "01:00");
  EXPECT_EQ(bod(at(2026, 12, 31, 22), kPlus3), at(2026, 12, 31, 21));
  EXPECT_EQ(bod(at(2026, 12, 31, 1), -std::chrono::hours(5)), at(2026, 12, 30, 5));
}

// ---- recurrence against python3-dateutil

// The starts of dateutil's occurrences of the rule from dtstart that lie in
// [from, until], as UTC texts.
std::vector<std::string> DateutilOccurrences(const std::string& rule, Time dtstart, Time from,
                                             Time until) {
  // Each part is quoted because Python refuses a bare number such as 03; t() in the script turns
  // the texts into integers.
  const auto fmtPy = [](Time t) {
    return date::format("'%Y','%m','%d','%H','%M','%S'",
                        std::chrono::floor<std::chrono::seconds>(t));
  };
  std::string script =
      "import datetime as d\nfrom dateutil import rrule\nu=d.timezone.utc\n"
      "def t(*a): return d.datetime(*[int(x) for x in a], tzinfo=u)\n"
      "r=rrule.rrulestr('" +
      rule + "', dtstart=t(" + fmtPy(dtstart) +
      "))\n"
      "for o in r.between(t(" +
      fmtPy(from) + "), t(" + fmtPy(until) +
      "), inc=True):\n"
      "    print(o.strftime('%Y%m%dT%H%M%SZ'))\n";
  // The script travels inside double quotes in the shell, so nothing in it, the rule included, may
  // hold a double quote.
  const std::string cmd = "python3 -c \"" + script + "\"";
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  // A text that no occurrence can equal makes the comparison fail instead of looking like an empty
  // list.
  if (!p) return {"popen failed"};
  std::array<char, 256> line{};
  while (fgets(line.data(), line.size(), p)) {
    std::string s(line.data());
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    out.push_back(s);
  }
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

TEST(FreeTimeRecurrence, OccurrencesAreDateutils) {
  using date::sys_days;
  const auto at = [](int y, unsigned m, unsigned d, int hh, int mm = 0) {
    return Time(sys_days(date::year(y) / m / d)) + std::chrono::hours(hh) +
           std::chrono::minutes(mm);
  };
  struct Case {
    std::string rule;
    Time start;
  };
  // The window: from 2025-03-10 to 2029-03-10; events start before it, so
  // that rules without a count are taken up where the window begins.
  const Time from = at(2025, 3, 10, 0), until = at(2029, 3, 10, 0);
  // The first rule began five days early: 5 to 9 March use up half its count, leaving five
  // occurrences in the window. The rule of every 7 hours is 885 hours behind, so the walk skips
  // 126 periods, 882 hours, and keeps its rhythm.
  const std::vector<Case> cases = {
      {"FREQ=DAILY;COUNT=10", at(2025, 3, 5, 9, 30)},
      {"FREQ=WEEKLY;BYDAY=MO,WE,FR", at(2024, 1, 1, 7)},
      {"FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH", at(2024, 6, 4, 16, 45)},
      {"FREQ=MONTHLY;BYMONTHDAY=31", at(2023, 1, 31, 8)},
      {"FREQ=MONTHLY;BYDAY=-1FR", at(2024, 2, 23, 12)},
      {"FREQ=YEARLY", at(2024, 2, 29, 10)},
      {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29", at(2020, 2, 29, 10)},
      {"FREQ=DAILY;UNTIL=20250401T090000Z", at(2025, 1, 1, 9)},
      {"FREQ=DAILY;INTERVAL=3;UNTIL=20260101T000000Z", at(2024, 11, 30, 23)},
      {"FREQ=HOURLY;INTERVAL=7", at(2025, 2, 1, 3)},
      {"FREQ=WEEKLY;COUNT=60;BYDAY=SA", at(2024, 12, 7, 10)},
      {"FREQ=WEEKLY;BYDAY=MO", at(2025, 3, 12, 10)},
      {"FREQ=MINUTELY;INTERVAL=13;UNTIL=20250312T000000Z", at(2024, 3, 1, 0, 7)},
      {"FREQ=HOURLY;BYDAY=SU;BYHOUR=9,17", at(2024, 5, 5, 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // Zero length and gap: an occurrence is kept exactly when it starts in
    // the window.
    auto ranges = computeScheduledObject(c.start, c.start, c.rule, {}, from, until);
    std::vector<std::string> got;
    for (const auto& r : ranges) got.push_back(Z(r.Start));
    auto want = DateutilOccurrences(c.rule, c.start, from, until);
    EXPECT_EQ(got, want);
    EXPECT_FALSE(want.empty());
  }
}

TEST(FreeTimeRecurrence, LengthGapUnreadableRulesAndTheCap) {
  const Time start = Time(date::sys_days(date::year(2026) / 1 / 5)) + std::chrono::hours(9);
  const Time from = start + 3 * kDay + std::chrono::minutes(30);
  // An occurrence that began before the window but reaches into it with its
  // length and gap counts; the one before does not.
  auto r = computeScheduledObject(start, start + std::chrono::hours(1), "FREQ=DAILY;COUNT=5",
                                  std::chrono::minutes(15), from, start + 30 * kDay);
  // Each occurrence lasts 75 minutes with its gap, and the window opens 30 minutes into the
  // fourth. The first three have ended by then, so the fourth and fifth remain.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Start, start + 3 * kDay);
  EXPECT_EQ(r[0].End, start + 3 * kDay + std::chrono::minutes(75));
  EXPECT_FALSE(r[0].Free);
  for (const std::string bad : {"", "FREQ=NEVER", "BYDAY=MO", "garbage"})
    EXPECT_TRUE(computeScheduledObject(start, start, bad, {}, start, start + kDay).empty()) << bad;
  // A rule of every second from a year before the window: the kept ranges
  // start where the window does and stop at the cap.
  const Time yearAgo = from - 365 * kDay;
  auto many = computeScheduledObject(yearAgo, yearAgo + std::chrono::seconds(1), "FREQ=SECONDLY",
                                     {}, from, from + 180 * kDay);
  // 180 days hold 15552000 seconds, far beyond the cap of 20000.
  ASSERT_EQ(many.size(), kMaxOccurrences);
  // The first range kept starts one second before the window and ends just as it opens, which
  // still counts.
  EXPECT_GE(many.front().End, from);
  EXPECT_LE(many.front().Start, from);
}

}  // namespace
}  // namespace orvo::engines::web::dav::caldav
