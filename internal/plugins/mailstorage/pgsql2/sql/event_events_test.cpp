/*
 * Runs the event planner's statements against a database through the fixture's pools and compares
 * what they store, list and report. The fixture's helpers create events, list subjects, and add or
 * answer approvals through the functions under test, while raw SQL through Run and Count prepares
 * rows and checks those that those functions do not return. The tests follow a row through its
 * life: written, read back, changed, then deleted along with what hangs on it. In the approval
 * test the order matters, since the first call that reports a closed cycle also changes what a
 * second call finds.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/event_events.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/groupware_test_support.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {
namespace {

using namespace std::chrono_literals;
using testing::GroupwareTest;
using testing::P;
using Clock = std::chrono::system_clock;

class EventsSql : public GroupwareTest {
 protected:
  // Gives back the new id, so a failure is recorded with EXPECT and the test goes on; ASSERT would
  // need a void function. The domain argument differs from e.Domain on purpose: the event must
  // still land in the database of kDomain, where the tests look for it.
  std::int64_t Create(const std::string& subject, std::optional<Clock::time_point> start,
                      const std::string& creator = "u@example.org") {
    types::Event e;
    e.Domain = kDomain;
    e.Creator = creator;
    e.Subject = subject;
    e.Start = start;
    e.DurationMins = 30;
    auto err = CreateEvent(ctx, *pools, "ignored.example", e);
    EXPECT_FALSE(err) << err.Text();
    // The UID is set by CreateEvent; 36 characters is the text form of a UUID, 32 hex digits and 4
    // hyphens.
    EXPECT_EQ(e.CalObjectUid.size(), 36u);
    return e.Id;
  }
  std::vector<std::string> Subjects(std::optional<Clock::time_point> from,
                                    std::optional<Clock::time_point> to,
                                    types::Pagination pagi = P(""), std::int64_t* total = nullptr) {
    auto page = GetEvents(ctx, *pools, kDomain, "u@example.org", from, to, pagi);
    EXPECT_TRUE(page) << page.error().Text();
    std::vector<std::string> out;
    if (!page) return out;
    for (const auto& e : page->Items) out.push_back(e.Subject);
    if (total) *total = page->Total;
    return out;
  }
  // The ASSERT leaves just this helper when it fails, so the calling test carries on with the
  // approval absent.
  void Approval(const std::string& token, std::int64_t event, const std::string& email) {
    types::EventExternalApprovalData a;
    a.Token = token;
    a.Domain = kDomain;
    a.EventId = event;
    a.Email = email;
    ASSERT_FALSE(CreateEventsExternalApprovalData(ctx, *pools, kDomain, a));
  }
  // Finds the row by its token; event id and address stay at their defaults here. The ready test
  // later still sees the addresses of answered rows, so an answer must not overwrite them. A
  // non-empty FtData is what makes the participant count as having answered.
  void Answer(const std::string& token) {
    types::EventExternalApprovalData a;
    a.Token = token;
    a.Timezone = "+03";
    a.FtData = {"2024-05-10|10:00 - 11:00"};
    ASSERT_FALSE(UpdateEventsExternalApprovalData(ctx, *pools, kDomain, a));
  }
};

TEST_F(EventsSql, EventRoundTripAndUpdate) {
  types::Event e;
  e.Domain = kDomain;
  e.Creator = "u@example.org";
  e.Subject = "planning";
  e.Message = "<b>agenda</b>";
  e.MandatoryParticipants = {"a@example.org", "out@other.org"};
  e.DurationMins = 90;
  // Whole seconds survive the database's microsecond timestamps, so the times can be compared for
  // exact equality after reading.
  e.Start = Clock::time_point(1715300000s);
  e.Status = 2;
  e.IncludeCreator = true;
  auto r = std::make_shared<types::EventResourceData>();
  // OfficeId is left unset and has to come back unset, not as zero.
  r->CategoryId = 3;
  r->Id = 7;
  e.Resources.push_back(r);
  e.ApprovalSearchDepth = "week";
  e.ApprovalCreatedAt = Clock::time_point(1715000000s);
  e.ResourcesScriptsContexts[7]["count"] = 2;
  ASSERT_FALSE(CreateEvent(ctx, *pools, kDomain, e));
  ASSERT_NE(e.Id, 0);

  auto got = GetEvent(ctx, *pools, kDomain, e.Id);
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().Text());
  const auto& g = **got;
  EXPECT_EQ(g.Message, "<b>agenda</b>");
  EXPECT_EQ(g.MandatoryParticipants, e.MandatoryParticipants);
  EXPECT_TRUE(g.OptionalParticipants.empty());
  EXPECT_EQ(g.Start, e.Start);
  EXPECT_EQ(g.Status, 2);
  ASSERT_EQ(g.Resources.size(), 1u);
  EXPECT_EQ(g.Resources[0]->CategoryId, 3);
  EXPECT_FALSE(g.Resources[0]->OfficeId);
  EXPECT_EQ(g.Resources[0]->Id, 7);
  EXPECT_EQ(g.CalObjectUid, e.CalObjectUid);
  EXPECT_FALSE(g.ApprovalStartTime);
  EXPECT_EQ(g.ApprovalCreatedAt, e.ApprovalCreatedAt);
  EXPECT_EQ(g.ResourcesScriptsContexts.at(7).at("count"), boost::json::value(2));

  auto changed = g;
  changed.Subject = "moved";
  // Clearing an optional time must write null over the stored value; an update that skipped empty
  // fields would keep the old start.
  changed.Start.reset();
  changed.Creator = "x@example.org";  // never written
  changed.CalObjectUid = "other";
  changed.ApprovalCreatedAt.reset();
  ASSERT_FALSE(UpdateEvent(ctx, *pools, kDomain, changed));
  got = GetEvent(ctx, *pools, kDomain, e.Id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Subject, "moved");
  EXPECT_FALSE((*got)->Start);
  EXPECT_EQ((*got)->Creator, "u@example.org");
  EXPECT_EQ((*got)->CalObjectUid, e.CalObjectUid);
  EXPECT_FALSE((*got)->ApprovalCreatedAt);

  changed.Id = 999999;  // no such row: nothing changes, no error
  EXPECT_FALSE(UpdateEvent(ctx, *pools, kDomain, changed));
  auto none = GetEvent(ctx, *pools, kDomain, 999999);
  // Two checks, because a missing event is a successful result that holds a null pointer, not an
  // error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Five events around one midnight show where the date bounds cut, with one event of another
// creator that no list may contain.
TEST_F(EventsSql, ListBoundsOrderSearchAndPages) {
  // 2024-05-11T00:00:00+03:00 and a second later.
  const Clock::time_point day(1715374800s);
  Create("on the day after", day);
  Create("a second too late", day + 1s);
  Create("unscheduled one", std::nullopt);
  Create("early", day - 72h);
  Create("other creator", day, "v@example.org");
  const auto to = day - 24h;  // 2024-05-10T00:00:00+03:00

  using V = std::vector<std::string>;
  // The upper bound is to plus one day, which is exactly day, and it is inclusive: the event at
  // day is listed and the one a second later is not. The event without a start passes any bounds
  // and comes first.
  EXPECT_EQ(Subjects(std::nullopt, to), (V{"unscheduled one", "early", "on the day after"}));
  // A lower bound of day minus one hour drops the event 72 hours earlier, and without an upper
  // bound the later one returns.
  EXPECT_EQ(Subjects(day - 1h, std::nullopt),
            (V{"unscheduled one", "on the day after", "a second too late"}));
  std::int64_t total = -1;
  // The search ignores case and matches inside words: "ON" is found in "unscheduled one", "on the
  // day after" and "a second too late", but not in "early". That makes a total of 3, of which the
  // first page of two shows the first two.
  EXPECT_EQ(Subjects(std::nullopt, std::nullopt, P("ON", 1, 2), &total),
            (V{"unscheduled one", "on the day after"}));
  EXPECT_EQ(total, 3);
  EXPECT_EQ(Subjects(std::nullopt, std::nullopt, P("", 3, 2), &total), V{});
  EXPECT_EQ(total, 4);  // past the end, every match still counted
}

TEST_F(EventsSql, BookingsAndApprovals) {
  const auto ev = Create("meeting", std::nullopt);
  Run("insert into cals_calendars(name, show_from_n_weeks, show_to_n_weeks) values ('r', 0, 0)");
  const auto cal = Count("select max(id) from cals_calendars");
  Run(
      fmt::format("insert into cals_objects(uid, updated_at, start, \"end\", cal_id) values "
                  "('x', now(), now(), now(), {})",
                  cal));
  const auto obj = Count("select max(id) from cals_objects");
  // The calendar and its object are inserted first so that the booking refers to existing rows.
  ASSERT_FALSE(AddEventsResourcesCalsObjectsId(ctx, *pools, kDomain, ev, 5, obj, cal));
  auto ids = GetEventResourcesCalsObjectsIds(ctx, *pools, kDomain, ev);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->first, std::vector<std::int64_t>{obj});
  EXPECT_EQ(ids->second, std::vector<std::int64_t>{cal});

  Approval("t1", ev, "a@other.org");
  Approval("t2", ev, "b@other.org");
  types::EventExternalApprovalData dup;
  dup.Token = "t1";
  dup.Domain = kDomain;
  dup.EventId = ev;
  // The second row with token t1 must be refused, since a token alone identifies an approval in
  // the lookups below.
  EXPECT_TRUE(CreateEventsExternalApprovalData(ctx, *pools, kDomain, dup));
  Answer("t1");
  auto byToken = GetEventsExternalApprovalData(ctx, *pools, kDomain, std::nullopt, "t1", false);
  ASSERT_TRUE(byToken && *byToken);
  EXPECT_EQ((*byToken)->Timezone, "+03");
  EXPECT_EQ((*byToken)->FtData, std::vector<std::string>{"2024-05-10|10:00 - 11:00"});
  auto byEmail = GetEventsExternalApprovalData(ctx, *pools, kDomain, ev, "b@other.org", true);
  ASSERT_TRUE(byEmail && *byEmail);
  EXPECT_EQ((*byEmail)->Token, "t2");
  EXPECT_TRUE((*byEmail)->FtData.empty());
  // The address exists, but under another event, so the event id has to narrow the search.
  auto wrongEvent =
      GetEventsExternalApprovalData(ctx, *pools, kDomain, ev + 1, "b@other.org", true);
  ASSERT_TRUE(wrongEvent);
  EXPECT_FALSE(*wrongEvent);
  auto otherDomain = GetEventsExternalApprovalData(ctx, *pools, kDomain, std::nullopt, "t1", true);
  ASSERT_TRUE(otherDomain);
  EXPECT_FALSE(*otherDomain);  // t1 is a token, not an address
  auto all = GetEventsExternalApprovalDataByEventId(ctx, *pools, kDomain, ev);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);

  // Deleting the event takes its bookings and approvals along.
  ASSERT_FALSE(DeleteEvent(ctx, *pools, kDomain, ev));
  EXPECT_EQ(Count("select count(*) from events_resources_cals_objects"), 0);
  EXPECT_EQ(Count("select count(*) from events_external_approval_data"), 0);
}

// Five cycles cover the ways to end or stay open. Two answers within the hour close one without
// ByTime; a cycle two hours old with a 60 minute limit closes by time, even when everyone
// answered. One of two answers keeps a cycle open, and so does having no participants before the
// time is up: an empty list does not count as fully answered.
TEST_F(EventsSql, ReadyApprovalCyclesAreReportedOnce) {
  const auto answered = Create("answered", std::nullopt);
  const auto timedOut = Create("timed out", std::nullopt);
  const auto waiting = Create("waiting", std::nullopt);
  const auto lonely = Create("no participants", std::nullopt);
  const auto lonelyOpen = Create("no participants, open", std::nullopt);
  Run(
      fmt::format("update events_events set approval_created_at = now(), approval_duration_mins "
                  "= 60 where id in ({}, {}, {})",
                  answered, waiting, lonelyOpen));
  Run(
      fmt::format("update events_events set approval_created_at = now() - interval '2 hours', "
                  "approval_duration_mins = 60 where id in ({}, {})",
                  timedOut, lonely));
  Approval("a1", answered, "a@other.org");
  Approval("a2", answered, "b@other.org");
  Answer("a1");
  Answer("a2");
  Approval("t1", timedOut, "a@other.org");
  Answer("t1");
  Approval("w1", waiting, "a@other.org");
  Approval("w2", waiting, "b@other.org");
  Answer("w1");

  auto ready = GetReadyApprovalEvents(ctx, *pools, kDomain);
  ASSERT_TRUE(ready) << ready.error().Text();
  // Keyed by event id, so the checks do not depend on the order of the report.
  std::map<std::int64_t, types::EventApprovalSummary> byId;
  for (const auto& s : *ready) byId[s.EventId] = s;
  // Checked before the lookups below, as operator[] would quietly add an empty summary for an
  // event that was not reported.
  ASSERT_EQ(byId.size(), 3u);
  EXPECT_FALSE(byId[answered].ByTime);
  EXPECT_EQ(byId[answered].ExternalParticipantsList,
            (std::map<std::string, bool>{{"a@other.org", true}, {"b@other.org", true}}));
  EXPECT_TRUE(byId[timedOut].ByTime);
  EXPECT_EQ(byId[timedOut].ExternalParticipantsList,
            (std::map<std::string, bool>{{"a@other.org", true}}));
  EXPECT_TRUE(byId[lonely].ByTime);
  EXPECT_TRUE(byId[lonely].ExternalParticipantsList.empty());

  auto again = GetReadyApprovalEvents(ctx, *pools, kDomain);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  // Closing a cycle clears approval_created_at, which is why the second call finds nothing. The
  // two left are the waiting event and the open one without participants.
  EXPECT_EQ(Count("select count(*) from events_events where approval_created_at is not null"), 2);
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::sql
