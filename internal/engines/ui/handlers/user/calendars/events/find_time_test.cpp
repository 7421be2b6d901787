// The planner's free-time search: the window steps as tables, the answers
// of outside participants, and whole searches over the real store with
// local participants, outside answers and resources in offices.
#include "internal/engines/ui/handlers/user/calendars/events/find_time.h"

#include <gtest/gtest.h>

#include <date/date.h>
#include <fmt/format.h>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/engines/ui/handlers/user/calendars/events/participants.h"
#include "internal/engines/web/dav/caldav/store_fixture.h"

namespace orvo::engines::ui::handlers::user::calendars::events {
namespace {

namespace caldav = web::dav::caldav;
namespace http = boost::beast::http;
using namespace caldav::storetest;
using IdList = std::vector<std::int64_t>;

// The viewer's zone in these tests, matching the TzOffsetMins of -180 in the request bodies and
// the 180 minutes given to getExternalFreeTime.
const caldav::Offset kPlus3 = std::chrono::hours(3);

// 4 January 2027 (a Monday) at hh:mm, +03.
Time M(int hh, int mm = 0) {
  // Subtracting 3 turns the +03 hour into UTC, so M(9) is 06:00 UTC. Hours below 3 fall on the
  // previous UTC day and still mean 4 January at +03.
  return Time(date::sys_days(date::year(2027) / 1 / 4)) + std::chrono::hours(hh - 3) +
         std::chrono::minutes(mm);
}

// Leaves Start, End and Free unset, because the window steps work from the raw bounds.
Window W(Time s, Time e, std::optional<IdList> ids = std::nullopt) {
  Window w;
  w.RawStart = s;
  w.RawEnd = e;
  w.ResourcesIds = std::move(ids);
  return w;
}

// Each window as "HH:MM-HH:MM" at +03 with its resource ids.
std::vector<std::string> Text(const Windows& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) {
    // Reads the raw bounds and not the Start and End texts, so lists can be compared before
    // foundIntersection has filled those in.
    std::string s =
        caldav::HourMinute(w.RawStart, kPlus3) + "-" + caldav::HourMinute(w.RawEnd, kPlus3);
    // Ids that are present but empty still add the space. That is why results of getIntersect on
    // windows without ids read "11:00-12:00 ", with a trailing blank.
    if (w.ResourcesIds) s += fmt::format(" {}", fmt::join(*w.ResourcesIds, ","));
    out.push_back(s);
  }
  return out;
}

TEST(FindTimeSteps, Intersect) {
  struct Case {
    std::string name;
    Windows a, b;
    std::vector<std::string> want;
  };
  // In the last case b's one window meets both of a's: 10:00-12:00 ends with a's first window,
  // then 13:00-13:30 ends with b's. In the case before it, 17:00-19:00 is cut at 18:00 by the
  // enclosing window.
  const std::vector<Case> cases = {
      {"either empty", {W(M(9), M(12))}, {}, {}},
      {"overlap", {W(M(9), M(12))}, {W(M(11), M(15))}, {"11:00-12:00 "}},
      {"touching gives a window of no length",
       {W(M(9), M(12))},
       {W(M(12), M(15))},
       {"12:00-12:00 "}},
      {"apart", {W(M(9), M(10))}, {W(M(11), M(12))}, {}},
      {"one inside the other and several",
       {W(M(8), M(18))},
       {W(M(9), M(10)), W(M(11), M(12)), W(M(17), M(19))},
       {"09:00-10:00 ", "11:00-12:00 ", "17:00-18:00 "}},
      {"ids of a then b",
       {W(M(9), M(12), IdList{1}), W(M(13), M(14), IdList{1})},
       {W(M(10), M(13, 30), IdList{7})},
       {"10:00-12:00 1,7", "13:00-13:30 1,7"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(getIntersect(c.a, c.b)), c.want) << c.name;
  }
}

TEST(FindTimeSteps, Join) {
  struct Case {
    std::string name;
    Windows a, b;
    std::vector<std::string> want;
  };
  // The overlap cases turn on length. For 09:00-12:00 and 11:00-15:00 the first has 3 h against 4
  // h and is cut at 11:00, whichever argument it comes in. For 08:00-13:00 and 12:00-14:00 it has
  // 5 h against 2 h, so the second starts at 13:00.
  const std::vector<Case> cases = {
      {"one empty", {}, {W(M(9), M(12), IdList{2})}, {"09:00-12:00 2"}},
      {"the longer window takes the overlap",
       {W(M(9), M(12), IdList{1})},
       {W(M(11), M(15), IdList{2})},
       {"09:00-11:00 1", "11:00-15:00 2"}},
      {"given the other way round",
       {W(M(11), M(15), IdList{2})},
       {W(M(9), M(12), IdList{1})},
       {"09:00-11:00 1", "11:00-15:00 2"}},
      {"a window inside another does not appear",
       {W(M(9), M(12), IdList{1})},
       {W(M(10), M(11), IdList{2})},
       {"09:00-12:00 1"}},
      {"apart, the rest of the other list follows",
       {W(M(9), M(10), IdList{1})},
       {W(M(11), M(12), IdList{2}), W(M(14), M(15), IdList{2})},
       {"09:00-10:00 1", "11:00-12:00 2", "14:00-15:00 2"}},
      {"the first window keeps the overlap when it is longer",
       {W(M(8), M(13), IdList{1})},
       {W(M(12), M(14), IdList{2})},
       {"08:00-13:00 1", "13:00-14:00 2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(getJoin(c.a, c.b)), c.want) << c.name;
  }
}

TEST(FindTimeSteps, FoundIntersection) {
  DayMap days = {
      {"2027-01-04", {{W(M(9), M(12))}, {W(M(10), M(11))}}},
      {"2027-01-05", {{W(M(9), M(12))}}},                         // one list short
      {"2027-01-06", {{W(M(9), M(12))}, {W(M(11, 45), M(13))}}},  // too short a window
      {"2027-01-07", {{W(M(9), M(12))}, {W(M(9), M(9, 30)), W(M(10), M(12))}}},
  };
  // On 6 January the overlap is 11:45-12:00, 15 minutes against the 30 asked for. On 7 January
  // 09:00-09:30 is exactly 30 minutes and stays, since just the shorter windows are dropped.
  auto r = foundIntersection(days, 2, kPlus3, std::chrono::minutes(30));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(Text(r["2027-01-04"]), (std::vector<std::string>{"10:00-11:00 "}));
  EXPECT_EQ(Text(r["2027-01-07"]), (std::vector<std::string>{"09:00-09:30 ", "10:00-12:00 "}));
  // W sets no texts and no flag, so these values can come only from foundIntersection.
  EXPECT_EQ(r["2027-01-04"][0].Start, "10:00");
  EXPECT_EQ(r["2027-01-04"][0].End, "11:00");
  EXPECT_TRUE(r["2027-01-04"][0].Free);
  // Zero lists is refused outright, whatever days the map holds.
  EXPECT_TRUE(foundIntersection(days, 0, kPlus3, {}).empty());
  // One list is its own intersection.
  EXPECT_EQ(foundIntersection(days, 1, kPlus3, {}).begin()->first, "2027-01-05");
}

TEST(FindTimeSteps, ClearParticipants) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // The second case expects a named address, a padded one and a plain one to count as the same
  // person. The third expects one string with a comma to give two participants, ahead of the next
  // string.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"Ann <ann@example.org>", "  ann@example.org ", "ann@example.org"}, {"ann@example.org"}},
      {{"a@example.org, b@example.org", "c@example.org"},
       {"a@example.org", "b@example.org", "c@example.org"}},
  };
  for (const auto& c : cases) {
    auto got = clearParticipants(c.in);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // An angle bracket that is never closed has to be an error, not an address.
  EXPECT_FALSE(clearParticipants({"Ann <ann@example.org"}));
}

// Runs the handler against the store fixture. Settings and Busy shape when somebody is free,
// Category, Office and Resource build what can be booked, and Find sends a search and parses the
// reply. The helpers that return an id use EXPECT, because ASSERT needs a function returning void;
// a failed lookup then shows up as id 0.
class Search : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    plugin = storage;
  }
  // The default hours are the same as those FindTime assumes for a resource without an office. A
  // participant for whom this is not called counts as free all day.
  void Settings(const std::string& email, std::vector<std::string> workTime = {"10:00", "19:00"}) {
    types::ShareFreeTimeData d;
    d.Domain = kDomain;
    d.Email = email;
    d.Token = "token-" + email;
    d.Timezone = "+03";
    d.WorkDays = {"1", "2", "3", "4", "5"};
    d.WorkTime = std::move(workTime);
    ASSERT_FALSE(storage->UpdateShareFreeTimeData(ctx, kDomain, d));
  }
  // The uid decides whether the entry blocks time: one equal to the planned event's CalObjectUid
  // is excluded from the search, any other makes the calendar's owner busy.
  void Busy(const std::string& writer, std::int64_t cal, const std::string& uid, Time s, Time e) {
    auto [status, text] = Put(writer, caldav::FormFullPath(writer, cal, uid),
                              Event(uid, "", "DTSTART:" + Z(s), "DTEND:" + Z(e)));
    ASSERT_EQ(status, 0) << text;
  }
  static std::string Z(Time t) {
    // Floored to whole seconds, since the clock's finer ticks would otherwise print as a fraction.
    // M(12) gives 20270104T090000Z.
    return date::format("%Y%m%dT%H%M%SZ", std::chrono::floor<std::chrono::seconds>(t));
  }
  std::int64_t Resource(std::int64_t category, std::optional<std::int64_t> office,
                        const std::string& name) {
    types::Resource r;
    r.Domain = kDomain;
    r.Name = name;
    r.CategoryId = category;
    r.OfficeId = office;
    EXPECT_FALSE(storage->CreateResourcesResource(ctx, kDomain, r));
    // Its calendar, which Alice may book into.
    const auto cal =
        NewCalendar(fmt::format("resource_{}", r.Id), fmt::format("resource_{}", r.Id));
    Share(cal, "alice@example.org", "all");
    return r.Id;
  }
  // Takes the first calendar, which is enough for owners that Resource has given a single one.
  std::int64_t CalendarOf(const std::string& owner) {
    auto page = storage->GetUserCalendars(ctx, kDomain, owner, {});
    EXPECT_TRUE(page && !page->Items.empty());
    return page && !page->Items.empty() ? page->Items.front().Id : 0;
  }
  std::int64_t Category(const std::string& name) {
    types::Category c;
    c.Domain = kDomain;
    c.Name = name;
    EXPECT_FALSE(storage->CreateResourcesCategory(ctx, kDomain, c));
    // The id is looked up by name, so a test has to give its categories different names.
    auto list = storage->GetResourcesCategories(ctx, kDomain, {});
    for (const auto& x : list->Items)
      if (x.Name == name) return x.Id;
    return 0;
  }
  std::int64_t Office(const std::string& name, const std::string& tz) {
    types::Office o;
    o.Domain = kDomain;
    o.Name = name;
    // The working hours below are in this zone: 10:00-19:00 at +05 is 08:00-17:00 for a viewer at
    // +03.
    o.Timezone = tz;
    o.WorkDays = {"1", "2", "3", "4", "5"};
    o.WorkTime = {"10:00", "19:00"};
    EXPECT_FALSE(storage->CreateResourcesOffice(ctx, kDomain, o));
    auto list = storage->GetResourcesOffices(ctx, kDomain, {});
    for (const auto& x : list->Items)
      if (x.Name == name) return x.Id;
    return 0;
  }
  // The status and the reply envelope of a search by the user.
  std::pair<int, boost::json::value> Find(const std::string& user, const std::string& body) {
    Request req{http::verb::post, "/backend/user/calendars/events/find_time", 11};
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    Response res;
    router::Ctx c(ctx, req, res);
    // FindTime reads the user and the domain from the context, so both are set by hand here.
    c.Set("user", user);
    c.Set("domain", std::string(kDomain));
    // A refusal counts as handled too: the handler returns no error and the 422 is in the
    // response.
    EXPECT_FALSE(FindTime(c));
    return {res.result_int(), boost::json::parse(res.body())};
  }
  std::shared_ptr<plugins::mailstorage::pgsql2::pgStorage> plugin;
};

std::vector<std::string> Day(const boost::json::value& reply, const std::string& date) {
  std::vector<std::string> out;
  const auto& days = reply.at("result").at("intersection").as_object();
  auto it = days.find(date);
  // foundIntersection leaves out days without windows, so a missing day is reported as "absent"
  // and cannot be mistaken for an empty list.
  if (it == days.end()) return {"absent"};
  for (const auto& w : it->value().as_array()) {
    std::string s =
        fmt::format("{}-{}", w.at("Start").as_string().c_str(), w.at("End").as_string().c_str());
    // Ids are null when no list in the intersection passed through getIntersect, as with a single
    // participant and no resources.
    if (!w.at("ResourcesIds").is_null()) {
      std::vector<std::int64_t> ids;
      for (const auto& id : w.at("ResourcesIds").as_array()) ids.push_back(id.as_int64());
      s += fmt::format(" {}", fmt::join(ids, ","));
    }
    out.push_back(s);
  }
  return out;
}

TEST_F(Search, ParticipantsOutsideAnswersAndResources) {
  const std::string alice = "alice@example.org";
  // Alice has settings and a lunch; Carol has none and is free all day.
  Settings(alice);
  const auto aliceCal = NewCalendar(alice, "work");
  Busy(alice, aliceCal, "lunch", M(12), M(13));

  // The event being planned again: its own copies block nothing.
  types::Event ev;
  ev.Domain = kDomain;
  ev.Creator = alice;
  ev.Subject = "Planning";
  ASSERT_FALSE(storage->CreateEvent(ctx, kDomain, ev));
  // If this copy counted, Alice would be busy from 16:00 and the afternoon window would end an
  // hour early, with 15:30 as its latest start.
  Busy(alice, aliceCal, ev.CalObjectUid, M(16), M(17));

  // An outside participant's answer: 09:00-12:00, 12:00-13:00 and
  // 15:00-18:00 make two windows; another outside one never answered.
  types::EventExternalApprovalData answer;
  answer.Token = "approval-1";
  answer.Domain = kDomain;
  answer.EventId = ev.Id;
  answer.Email = "ext@outside.test";
  ASSERT_FALSE(storage->CreateEventsExternalApprovalData(ctx, kDomain, answer));
  answer.Timezone = "+03";
  // The first two slots touch and become 09:00-13:00, so with 15:00-18:00 there are two windows on
  // 4 January.
  answer.FtData = {"2027-01-04|09:00 - 12:00", "2027-01-04|12:00 - 13:00",
                   "2027-01-04|15:00 - 18:00", "2027-01-05|10:00 - 11:00"};
  ASSERT_FALSE(storage->UpdateEventsExternalApproval(ctx, kDomain, answer));

  // A category of two rooms, one busy 10-14 and one 15-19; a projector in
  // an office at +05 whose work day is 08:00-17:00 at +03, with a copy of
  // the event in its calendar.
  const auto rooms = Category("rooms");
  const auto r1 = Resource(rooms, std::nullopt, "room 1");
  const auto r2 = Resource(rooms, std::nullopt, "room 2");
  // Within the default 10:00-19:00, room 1 is left with 14:00-19:00 and room 2 with 10:00-15:00.
  // Both last 5 h, so the earlier one keeps the overlap and the join is room 2 until 15:00, then
  // room 1.
  Busy(alice, CalendarOf(fmt::format("resource_{}", r1)), "r1", M(10), M(14));
  Busy(alice, CalendarOf(fmt::format("resource_{}", r2)), "r2", M(15), M(19));
  const auto kit = Category("kit");
  const auto east = Office("east", "+05");
  const auto r3 = Resource(kit, east, "projector");
  // Stored under the planned event's uid, so it is excluded. Otherwise the morning window would
  // start at 11:00.
  Busy(alice, CalendarOf(fmt::format("resource_{}", r3)), ev.CalObjectUid, M(10), M(11));

  // Alice appears twice and must count once. The address in capitals has to find the answer stored
  // in small letters.
  const std::string body = fmt::format(
      R"({{"EventId": {}, "Depth": "day", "Start": "2027-01-04T09:30:00+03:00",
          "DurationMins": 30, "TzOffsetMins": -180,
          "Participants": ["Alice <alice@example.org>", "carol@example.org",
                           "EXT@outside.test", "nobody@outside.test", "alice@example.org"],
          "Resources": [{{"CategoryId": {}}}, {{"CategoryId": {}, "OfficeId": {}, "Id": {}}}]}})",
      ev.Id, rooms, kit, east, r3);
  auto [status, reply] = Find(alice, body);
  ASSERT_EQ(status, 200) << reply;
  // Alice's 10:00-12:00 and 13:00-19:00 meet the outside answer in 10:00-12:00 and 15:00-18:00.
  // The rooms add room 2 and room 1 to these, the projector's office closes at 17:00, and taking
  // off 30 minutes gives latest starts of 11:30 and 16:30.
  EXPECT_EQ(Day(reply, "2027-01-04"),
            (std::vector<std::string>{fmt::format("10:00-11:30 {},{}", r2, r3),
                                      fmt::format("15:00-16:30 {},{}", r1, r3)}));
  // The calculation covers the day at the search end too, but Carol's
  // all-day windows do not.
  EXPECT_EQ(Day(reply, "2027-01-05"), (std::vector<std::string>{"absent"}));
  const auto& r = reply.at("result");
  EXPECT_FALSE(r.at("only_external_users").as_bool());
  EXPECT_EQ(common::jsoncodec::ToValue(
                std::vector<std::string>{"ext@outside.test", "nobody@outside.test"}),
            r.at("external_users"));
  EXPECT_EQ(common::jsoncodec::ToValue(std::vector<std::string>{"nobody@outside.test"}),
            r.at("external_users_without_free_time"));
  // Resources are listed in the order in which they were looked at: room 2 before room 1, as the
  // store returns the category, then the projector from the second entry.
  std::vector<types::EventResourceData> resources = {
      {rooms, std::nullopt, r2}, {rooms, std::nullopt, r1}, {kit, east, r3}};
  EXPECT_EQ(common::jsoncodec::ToValue(resources), r.at("resources"));
}

TEST_F(Search, RefusalsAndOnlyOutsideParticipants) {
  types::Event bobs;
  bobs.Domain = kDomain;
  bobs.Creator = "bob@example.org";
  ASSERT_FALSE(storage->CreateEvent(ctx, kDomain, bobs));
  const std::string start = R"("Start": "2027-01-04T09:30:00+03:00", "TzOffsetMins": -180)";
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  // A missing Depth stays an empty string and is refused like an unknown one. The event cases use
  // a valid depth, because that check comes before the event is looked up.
  const std::vector<Case> cases = {
      {"unknown depth", fmt::format(R"({{"Depth": "year", {}}})", start), 422, "Unknown depth"},
      {"no depth", fmt::format(R"({{{}}})", start), 422, "Unknown depth"},
      {"another user's event",
       fmt::format(R"({{"Depth": "week", "EventId": {}, {}}})", bobs.Id, start), 422,
       "Event not found"},
      {"an event that does not exist",
       fmt::format(R"({{"Depth": "week", "EventId": 999999, {}}})", start), 422, "Event not found"},
  };
  for (const auto& c : cases) {
    auto [status, reply] = Find("alice@example.org", c.body);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(reply.at("error").as_string(), c.error) << c.name;
    EXPECT_TRUE(reply.at("result").as_array().empty()) << c.name;
  }
  // Outside participants without answers: nothing to intersect.
  for (bool creator : {false, true}) {
    auto [status, reply] = Find(
        "alice@example.org",
        fmt::format(R"({{"Depth": "month", "Participants": ["x@outside.test"], "DurationMins": 60,
                       "IncludeCreator": {}, {}}})",
                    creator, start));
    ASSERT_EQ(status, 200) << reply;
    // The flag starts as true and a local participant clears it, so adding Alice as the creator
    // turns it off.
    EXPECT_EQ(reply.at("result").at("only_external_users").as_bool(), !creator);
    const auto& days = reply.at("result").at("intersection").as_object();
    // The outside participant has no answer and is not counted. With zero contributors no day is
    // offered.
    if (!creator) {
      EXPECT_TRUE(days.empty());
      continue;
    }
    // Alice has no settings: every day of the 210 is offered, 00:00 to
    // 22:59 as the latest start of an hour-long event.
    EXPECT_EQ(days.size(), 210u);
    // The request starts at 09:30, yet the day is offered from 00:00, because the search begins
    // with the viewer's day. The end is 23:59 less 60 minutes.
    EXPECT_EQ(Day(reply, "2027-01-04"), (std::vector<std::string>{"00:00-22:59"}));
    // The last of the 210 days: 4 January plus 209.
    EXPECT_EQ(Day(reply, "2027-08-01"), (std::vector<std::string>{"00:00-22:59"}));
  }
}

TEST_F(Search, OutsideAnswersAreMergedPerDayInTheViewersZone) {
  types::Event ev;
  ev.Domain = kDomain;
  ev.Creator = "alice@example.org";
  ASSERT_FALSE(storage->CreateEvent(ctx, kDomain, ev));
  types::EventExternalApprovalData a;
  a.Token = "t-1";
  a.Domain = kDomain;
  a.EventId = ev.Id;
  a.Email = "ext@outside.test";
  ASSERT_FALSE(storage->CreateEventsExternalApprovalData(ctx, kDomain, a));
  // Without an answer there is nothing, and without an event neither.
  auto none = getExternalFreeTime(ctx, kDomain, ev.Id, a.Email, 180);
  // Having no answer is a success with an empty optional, which is why the result and its content
  // are checked separately.
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);
  // Without an event id the function returns before it reads the store.
  EXPECT_FALSE(*getExternalFreeTime(ctx, kDomain, std::nullopt, a.Email, 180));
  // An answer at +05 seen at +03; the last slot starts on the previous day
  // at +03.
  a.Timezone = "+05";
  // The first two slots are stored in reverse order, so they merge only if they are sorted first:
  // 10:00-11:00 at +05 is 08:00-09:00 at +03.
  a.FtData = {"2027-01-04|10:30 - 11:00", "2027-01-04|10:00 - 10:30", "2027-01-04|14:00 - 14:30",
              "2027-01-05|01:00 - 02:00"};
  ASSERT_FALSE(storage->UpdateEventsExternalApproval(ctx, kDomain, a));
  auto got = getExternalFreeTime(ctx, kDomain, ev.Id, a.Email, 180);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(*got);
  std::map<std::string, std::vector<std::string>> text;
  for (const auto& [day, ws] : **got)
    for (const auto& w : ws) text[day].push_back(w.Start + "-" + w.End);
  // The slot at 01:00 on 5 January becomes 23:00 on 4 January for the viewer. It is filed under
  // that day even though it ends at midnight.
  EXPECT_EQ(text, (std::map<std::string, std::vector<std::string>>{
                      {"2027-01-04", {"08:00-09:00", "12:00-12:30", "23:00-00:00"}}}));
  // In turn: no bar, so one part; no spaces around the dash, so a single time; a bar too many, so
  // three parts; and month 13, which has the right shape but is no date.
  for (const std::string bad : {"2027-01-04 10:00 - 11:00", "2027-01-04|10:00-11:00",
                                "2027-01-04|10:00 - 11:00|x", "2027-13-04|10:00 - 11:00"}) {
    a.FtData = {bad};
    ASSERT_FALSE(storage->UpdateEventsExternalApproval(ctx, kDomain, a));
    auto r = getExternalFreeTime(ctx, kDomain, ev.Id, a.Email, 180);
    EXPECT_FALSE(r) << bad;
  }
  a.FtData = {"2027-01-04|10:00-11:00"};
  ASSERT_FALSE(storage->UpdateEventsExternalApproval(ctx, kDomain, a));
  // The error is wrapped by trace::Trace on its way out, so it is unwrapped before its text is
  // compared.
  EXPECT_EQ(
      common::trace::UnTrace(getExternalFreeTime(ctx, kDomain, ev.Id, a.Email, 180).error()).Text(),
      "wrong interval format");
}

}  // namespace
}  // namespace orvo::engines::ui::handlers::user::calendars::events
