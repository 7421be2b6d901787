/*
 * Runs the calendar object statements against a PostgreSQL database supplied by the GroupwareTest
 * fixture. Calendars, grants and objects are created through the functions of the sql layer, while
 * attendee rows and counts are read back with plain SQL, so a check does not depend on the reading
 * code. The cases cover who may change the attendee list, updates bound to a time stamp, rollback
 * after a failing statement, window filters, busy times and the removal of shares. Results without
 * a defined order are sorted before they are compared.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/cal_objects.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/cal_calendars.h"
#include "internal/plugins/mailstorage/pgsql2/sql/groupware_test_support.h"
#include "internal/types/errors.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {
namespace {

using namespace std::chrono_literals;
namespace trace = common::trace;
using testing::GroupwareTest;
using Clock = std::chrono::system_clock;

// Helpers that keep each test down to its scenario. Calendar, Grant and Store write to the
// database, Object only builds a value in memory, and Answers and Uids turn stored rows into
// values that compare directly.
class ObjectsSql : public GroupwareTest {
 protected:
  // Creates a calendar together with its owner's access row and returns the new id, which
  // CalsAddCalendar leaves in cal. The check is an EXPECT because ASSERT macros need a function
  // that returns void.
  std::int64_t Calendar(const std::string& owner, std::int64_t from = 0, std::int64_t to = 0,
                        bool freebusy = true) {
    types::Calendar cal;
    cal.Name = "cal";
    cal.ShowFromNWeeks = from;
    cal.ShowToNWeeks = to;
    cal.AllowFreebusy = freebusy;
    types::CalendarAccess own;
    own.Domain = kDomain;
    own.AccessTo = owner;
    own.IsOwner = true;
    own.Permissions = "all";
    auto err = CalsAddCalendar(ctx, *pools, cal, own);
    EXPECT_FALSE(err) << err.Text();
    return cal.Id;
  }
  // Adds a read grant for a user or, with group set, for a group name. IsOwner is not set, and the
  // last test counts on such rows not being owner rows.
  void Grant(std::int64_t calId, const std::string& to, bool group) {
    types::CalendarAccess a;
    a.CalId = calId;
    a.Domain = kDomain;
    a.AccessTo = to;
    a.Permissions = "read";
    a.IsGroup = group;
    ASSERT_FALSE(CalsAddCalendarAccess(ctx, *pools, a));
  }
  // Builds an object of one hour without an Id; tests that update a stored object must fill the Id
  // in themselves. The pairs in at are attendee and answer.
  static types::CalendarObjectWithData Object(std::int64_t calId, const std::string& uid,
                                              Clock::time_point start, const std::string& organizer,
                                              std::vector<std::pair<std::string, std::string>> at,
                                              bool scheduled = false) {
    types::CalendarObjectWithData o;
    o.CalendarObject.Uid = uid;
    o.CalendarObject.CalId = calId;
    o.CalendarObject.Start = start;
    o.CalendarObject.End = start + 1h;
    // A fixed whole second in the past, so tests can name the stored time stamp exactly and tell
    // it from one taken from the clock.
    o.CalendarObject.UpdatedAt = Clock::time_point(1700000000s);
    o.CalendarObject.Organizer = organizer;
    o.CalendarObject.Scheduled = scheduled;
    // Already in the form in which PostgreSQL prints jsonb, with shorter keys first and a space
    // after each colon and comma, so the text read back can be compared byte for byte.
    const std::string json = R"({"Name": "VCALENDAR", "Props": {}, "Children": null})";
    o.Data.assign(json.begin(), json.end());
    for (auto& [a, s] : at)
      o.Attendees.push_back(
          std::make_shared<types::CalendarAttendee>(types::CalendarAttendee{a, s}));
    return o;
  }
  // Takes the object by value: the new id and any answers changed by the write stay in this copy,
  // and the caller gets only the id.
  std::int64_t Store(types::CalendarObjectWithData o, const std::string& user) {
    auto err = CalsAddCalendarObjectData(ctx, *pools, user, kDomain, o);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_NE(o.CalendarObject.Id, 0);
    return o.CalendarObject.Id;
  }
  // Gives the list as "attendee=answer" pairs in order of attendee. string_agg over no rows is
  // null, which coalesce turns into an empty string.
  std::string Answers(const std::string& uid) {
    return Text(
        "select coalesce(string_agg(attendee || '=' || partstat, ',' order by attendee), "
        "'') from cals_objects_attendees where object_uid = '" +
        uid + "'");
  }
  // The window comes from the arguments and not from the stored calendar, since
  // CalsGetCalendarObjects reads it from the struct it is given. One stored calendar can so be
  // queried with several windows.
  std::vector<std::string> Uids(std::int64_t calId, std::int64_t from, std::int64_t to,
                                std::optional<Clock::time_point> start = {},
                                std::optional<Clock::time_point> end = {}) {
    types::Calendar cal;
    cal.Id = calId;
    cal.ShowFromNWeeks = from;
    cal.ShowToNWeeks = to;
    auto list = CalsGetCalendarObjects(ctx, *pools, kDomain, cal, "", start, end);
    EXPECT_TRUE(list) << list.error().Text();
    std::vector<std::string> out;
    if (list)
      for (const auto& o : *list) out.push_back(o.Uid);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Both updates go to the same object row; what differs is the user argument, which decides between
// writing the list and changing one answer.
TEST_F(ObjectsSql, OrganizerWritesTheListAttendeesOnlyTheirAnswer) {
  const auto cal = Calendar("org@example.org");
  const auto now = Clock::now();
  Store(Object(cal, "ev1", now, "org@example.org",
               {{"org@example.org", "ACCEPTED"},
                {"a@example.org", "NEEDS-ACTION"},
                {"b@example.org", "NEEDS-ACTION"}}),
        "org@example.org");
  // a answers through its own copy, which also lists an extra attendee.
  auto copy = Object(cal, "ev1", now, "org@example.org",
                     {{"a@example.org", "ACCEPTED"}, {"x@example.org", "ACCEPTED"}});
  copy.CalendarObject.UpdatedAt = Clock::time_point(1700000500s);
  auto obj = CalsGetCalendarObjectData(ctx, *pools, kDomain, cal, "ev1");
  ASSERT_TRUE(obj && *obj);
  copy.CalendarObject.Id = (*obj)->CalendarObject.Id;
  // Of the copy's two entries only the one for a is applied: x has no stored row to update, and b
  // and the organizer keep theirs although the copy leaves them out.
  ASSERT_FALSE(CalsUpdateCalendarObjectData(ctx, *pools, "a@example.org", kDomain, copy));
  EXPECT_EQ(Answers("ev1"),
            "a@example.org=ACCEPTED,b@example.org=NEEDS-ACTION,org@example.org=ACCEPTED");

  // The organizer drops b and claims answers for a: a keeps its stored one.
  auto next = Object(cal, "ev1", now, "org@example.org",
                     {{"org@example.org", "TENTATIVE"}, {"a@example.org", "DECLINED"}});
  next.CalendarObject.Id = copy.CalendarObject.Id;
  // The organizer's own TENTATIVE is taken over, b is deleted for being absent, and the DECLINED
  // for a is replaced by the stored ACCEPTED.
  ASSERT_FALSE(CalsUpdateCalendarObjectData(ctx, *pools, "org@example.org", kDomain, next));
  EXPECT_EQ(Answers("ev1"), "a@example.org=ACCEPTED,org@example.org=TENTATIVE");
  ASSERT_EQ(next.Attendees.size(), 2u);
  EXPECT_EQ(next.Attendees[1]->Partstat, "ACCEPTED");  // the caller's record shows what is stored

  obj = CalsGetCalendarObjectData(ctx, *pools, kDomain, cal, "ev1");
  ASSERT_TRUE(obj && *obj);
  EXPECT_EQ((*obj)->Attendees.size(), 2u);
  EXPECT_EQ(std::string((*obj)->Data.begin(), (*obj)->Data.end()),
            R"({"Name": "VCALENDAR", "Props": {}, "Children": null})");
}

// Two calendars hold the same UID, so there are two object rows and a single attendee list between
// them.
TEST_F(ObjectsSql, AttendeeAnswerMovesEveryCopy) {
  const auto c1 = Calendar("org@example.org");
  const auto c2 = Calendar("a@example.org");
  const auto now = Clock::now();
  Store(Object(c1, "ev", now, "org@example.org", {{"a@example.org", "NEEDS-ACTION"}}),
        "org@example.org");
  // Stored by an attendee with an empty list: that is not the organizer's write, so the row for a
  // from the first copy stays.
  Store(Object(c2, "ev", now, "org@example.org", {}), "a@example.org");
  types::CalendarAttendee answer{"a@example.org", "DECLINED"};
  ASSERT_FALSE(CalsUpdateAttendee(ctx, *pools, "ev", kDomain, answer));
  EXPECT_EQ(Answers("ev"), "a@example.org=DECLINED");
  // Both copies were stored with the fixed time stamp of 1700000000, so a count of two shows that
  // the answer moved each of them.
  EXPECT_EQ(Count("select count(*) from cals_objects where uid = 'ev' and updated_at > now() - "
                  "interval '1 minute'"),
            2);
  types::CalendarAttendee stranger{"z@example.org", "ACCEPTED"};
  // An answer from someone not on the list is not an error; it matches no row.
  ASSERT_FALSE(CalsUpdateAttendee(ctx, *pools, "ev", kDomain, stranger));
  EXPECT_EQ(Answers("ev"), "a@example.org=DECLINED");  // not added

  auto ids = CalsGetObjectsIds(ctx, *pools, kDomain, "ev");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 2u);
  // Only in the other calendar: nothing, no error.
  auto none = CalsGetCalendarObjectData(ctx, *pools, kDomain, c1, "missing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The copies share one attendee list: it stays with the other copy and
  // goes with the last one.
  ASSERT_FALSE(CalsDeleteCalendarObject(ctx, *pools, kDomain, (*ids)[0]));
  EXPECT_EQ(Count("select count(*) from cals_objects where uid = 'ev'"), 1);
  // The delete function has no statement for the data table, yet one of two rows must be gone: the
  // data row has to disappear along with its object.
  EXPECT_EQ(Count("select count(*) from cals_objects_data"), 1);
  EXPECT_EQ(Answers("ev"), "a@example.org=DECLINED");
  ASSERT_FALSE(CalsDeleteCalendarObject(ctx, *pools, kDomain, (*ids)[1]));
  EXPECT_EQ(Count("select count(*) from cals_objects where uid = 'ev'"), 0);
  EXPECT_EQ(Answers("ev"), "");
}

// The organizer's copy has to be stored first, because the lowest id with an organizer decides
// whose event it is.
TEST_F(ObjectsSql, AnotherCopyCannotClaimTheEventsOrganizer) {
  const auto c1 = Calendar("org@example.org");
  const auto c2 = Calendar("m@example.org");
  const auto now = Clock::now();
  Store(Object(c1, "ev", now, "org@example.org",
               {{"a@example.org", "NEEDS-ACTION"}, {"b@example.org", "ACCEPTED"}}),
        "org@example.org");
  // m stores the UID in its own calendar naming itself organizer: the list
  // stays the organizer's.
  const auto copy = Store(Object(c2, "ev", now, "m@example.org", {{"m@example.org", "ACCEPTED"}}),
                          "m@example.org");
  // m names itself in its own copy, but the stored organizer is the one from c1. So m is treated
  // as an attendee, and without a row its answer changes nothing.
  EXPECT_EQ(Answers("ev"), "a@example.org=NEEDS-ACTION,b@example.org=ACCEPTED");
  auto again = Object(c2, "ev", now, "m@example.org", {});
  again.CalendarObject.Id = copy;
  // The empty list would delete both attendees if m counted as the organizer.
  ASSERT_FALSE(CalsUpdateCalendarObjectData(ctx, *pools, "m@example.org", kDomain, again));
  EXPECT_EQ(Answers("ev"), "a@example.org=NEEDS-ACTION,b@example.org=ACCEPTED");
  // An attendee's own copy still carries its answer.
  const auto c3 = Calendar("a@example.org");
  // a also claims to be the organizer and is also treated as an attendee, but it has a row, so its
  // answer moves from NEEDS-ACTION to ACCEPTED.
  Store(Object(c3, "ev", now, "a@example.org", {{"a@example.org", "ACCEPTED"}}), "a@example.org");
  EXPECT_EQ(Answers("ev"), "a@example.org=ACCEPTED,b@example.org=ACCEPTED");
  // The organizer's copy still writes the list.
  auto next = Object(c1, "ev", now, "org@example.org", {{"b@example.org", "ACCEPTED"}});
  auto obj = CalsGetCalendarObjectData(ctx, *pools, kDomain, c1, "ev");
  ASSERT_TRUE(obj && *obj);
  next.CalendarObject.Id = (*obj)->CalendarObject.Id;
  // The list now names only b, so the row for a is deleted.
  ASSERT_FALSE(CalsUpdateCalendarObjectData(ctx, *pools, "org@example.org", kDomain, next));
  EXPECT_EQ(Answers("ev"), "b@example.org=ACCEPTED");
}

// Tries one write three times over: with a time stamp that never matched, with the right one, and
// with the right one after it has been used up.
TEST_F(ObjectsSql, ConditionalUpdateWritesOnlyOverTheTagItWasGiven) {
  const auto cal = Calendar("org@example.org");
  const auto now = Clock::now();
  const auto id = Store(Object(cal, "ev", now, "org@example.org", {{"a@example.org", "ACCEPTED"}}),
                        "org@example.org");
  // The same instant that Object puts into UpdatedAt, and so the tag of the stored row.
  const auto stored = Clock::time_point(1700000000s);

  // The attendee list is empty on purpose: if the refused update got as far as the attendee step,
  // the row for a would be gone.
  auto stale = Object(cal, "ev", now + 24h, "org@example.org", {});
  stale.CalendarObject.Id = id;
  stale.CalendarObject.UpdatedAt = Clock::time_point(1700000900s);
  auto err =
      CalsUpdateCalendarObjectData(ctx, *pools, "org@example.org", kDomain, stale, stored - 1s);
  EXPECT_TRUE(trace::Is(err, types::EtagError)) << err.Text();
  EXPECT_EQ(Answers("ev"), "a@example.org=ACCEPTED");
  EXPECT_EQ(Count("select count(*) from cals_objects where updated_at = to_timestamp(1700000000)"),
            1);

  auto fresh = stale;
  // The same content with the matching tag goes through: the list is emptied and the time stamp
  // moves to 1700000900.
  ASSERT_FALSE(
      CalsUpdateCalendarObjectData(ctx, *pools, "org@example.org", kDomain, fresh, stored));
  EXPECT_EQ(Answers("ev"), "");
  EXPECT_EQ(Count("select count(*) from cals_objects where updated_at = to_timestamp(1700000900)"),
            1);
  // The tag it was given is gone now.
  auto again = Object(cal, "ev", now, "org@example.org", {{"b@example.org", "ACCEPTED"}});
  again.CalendarObject.Id = id;
  // The row now carries 1700000900, so a condition on 1700000000 finds nothing and b is not added.
  err = CalsUpdateCalendarObjectData(ctx, *pools, "org@example.org", kDomain, again, stored);
  EXPECT_TRUE(trace::Is(err, types::EtagError)) << err.Text();
  EXPECT_EQ(Answers("ev"), "");
}

// Each write breaks at a different statement, and the counts afterwards show that the earlier
// statements of the same call were undone.
TEST_F(ObjectsSql, FailedWritesLeaveEveryRowAsItWas) {
  const auto cal = Calendar("org@example.org");
  const auto now = Clock::now();
  const auto id = Store(Object(cal, "ev", now, "org@example.org", {{"a@example.org", "ACCEPTED"}}),
                        "org@example.org");

  // The same UID twice in one calendar: refused by the key.
  auto dup = Object(cal, "ev", now, "org@example.org", {});
  auto dupErr = CalsAddCalendarObjectData(ctx, *pools, "org@example.org", kDomain, dup);
  EXPECT_TRUE(trace::Is(dupErr, types::ErrCalendarObjectExists)) << dupErr.Text();
  // Data the database cannot read fails the second statement.
  auto bad = Object(cal, "ev2", now, "org@example.org", {});
  // The two characters "{x" are not JSON, so the object row goes in and the data row is refused.
  bad.Data = {'{', 'x'};
  EXPECT_TRUE(CalsAddCalendarObjectData(ctx, *pools, "org@example.org", kDomain, bad));
  // An attendee listed twice fails the last statement, after object and data.
  auto twice = Object(cal, "ev3", now, "org@example.org",
                      {{"b@example.org", "ACCEPTED"}, {"b@example.org", "DECLINED"}});
  // Both entries for b would touch one row in a single upsert, which PostgreSQL rejects.
  EXPECT_TRUE(CalsAddCalendarObjectData(ctx, *pools, "org@example.org", kDomain, twice));
  // The insert had already produced an id, but it reaches the caller only after a commit.
  EXPECT_EQ(twice.CalendarObject.Id, 0);
  // Only "ev" is left: the duplicate, "ev2" and "ev3" have left nothing behind in either table.
  EXPECT_EQ(Count("select count(*) from cals_objects"), 1);
  EXPECT_EQ(Count("select count(*) from cals_objects_data"), 1);
  EXPECT_EQ(Answers("ev3"), "");

  // An update whose attendee step fails keeps the old times and data.
  auto upd = Object(cal, "ev", now + 24h, "org@example.org",
                    {{"c@example.org", "ACCEPTED"}, {"c@example.org", "ACCEPTED"}});
  upd.CalendarObject.Id = id;
  // Valid JSON, so the data step succeeds and the failure comes from the doubled attendee c.
  upd.Data = {'{', '}'};
  EXPECT_TRUE(CalsUpdateCalendarObjectData(ctx, *pools, "org@example.org", kDomain, upd));
  auto still = CalsGetCalendarObjectData(ctx, *pools, kDomain, cal, "ev");
  ASSERT_TRUE(still && *still);
  // Compared in whole seconds, because the clock may be finer than the microseconds PostgreSQL
  // stores.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>((*still)->CalendarObject.Start),
            std::chrono::floor<std::chrono::seconds>(now));
  EXPECT_NE(std::string((*still)->Data.begin(), (*still)->Data.end()), "{}");
  EXPECT_EQ(Answers("ev"), "a@example.org=ACCEPTED");
  EXPECT_EQ(Busy(), 0);
}

// Shows that both functions run their two statements as a unit, by making only the second one
// fail.
TEST_F(ObjectsSql, DeleteAndAnswerFailingOnTheirSecondStatementChangeNothing) {
  const auto cal = Calendar("org@example.org");
  const auto id =
      Store(Object(cal, "ev", Clock::now(), "org@example.org", {{"a@example.org", "NEEDS-ACTION"}}),
            "org@example.org");
  Run("create function refuse() returns trigger language plpgsql as $$ begin raise exception "
      "'refused'; end $$");
  // The trigger sits on cals_objects alone, so the statement on the attendee table passes and the
  // one on the object is refused. It is created after Store and does not cover inserts.
  Run("create trigger refuse before delete or update on cals_objects for each row execute "
      "function refuse()");
  // The attendee rows go first, the object second: the refusal keeps both.
  EXPECT_TRUE(CalsDeleteCalendarObject(ctx, *pools, kDomain, id));
  EXPECT_EQ(Answers("ev"), "a@example.org=NEEDS-ACTION");
  // The answer goes first, the time stamps second.
  types::CalendarAttendee answer{"a@example.org", "ACCEPTED"};
  EXPECT_TRUE(CalsUpdateAttendee(ctx, *pools, "ev", kDomain, answer));
  EXPECT_EQ(Answers("ev"), "a@example.org=NEEDS-ACTION");
  EXPECT_EQ(Busy(), 0);
  Run("drop trigger refuse on cals_objects");
  // The same call succeeds once the trigger is gone, so the failure before came from the trigger
  // and not from the answer itself.
  ASSERT_FALSE(CalsUpdateAttendee(ctx, *pools, "ev", kDomain, answer));
  EXPECT_EQ(Answers("ev"), "a@example.org=ACCEPTED");
}

// Four objects around now: 21 days back, a recurring one 365 days back, one day ahead and 40 days
// ahead. Each query drops those outside its bounds, and "yearly" is expected every time because
// scheduled objects pass.
TEST_F(ObjectsSql, WindowOfTheCalendarAndOfTheRequest) {
  const auto cal = Calendar("org@example.org");
  const auto now = Clock::now();
  Store(Object(cal, "old", now - 21 * 24h, "org@example.org", {}), "org@example.org");
  Store(Object(cal, "yearly", now - 365 * 24h, "org@example.org", {}, true), "org@example.org");
  Store(Object(cal, "soon", now + 24h, "org@example.org", {}), "org@example.org");
  Store(Object(cal, "later", now + 40 * 24h, "org@example.org", {}), "org@example.org");

  using V = std::vector<std::string>;
  EXPECT_EQ(Uids(cal, 0, 0), (V{"later", "old", "soon", "yearly"}));
  // Two weeks back is a bound of 14 days, which cuts "old" at 21 days; zero leaves the upper side
  // open.
  EXPECT_EQ(Uids(cal, 2, 0), (V{"later", "soon", "yearly"}));
  // Four weeks ahead is 28 days, which also cuts "later" at 40 days.
  EXPECT_EQ(Uids(cal, 2, 4), (V{"soon", "yearly"}));
  // A narrower request wins; a wider one does not widen the calendar's.
  EXPECT_EQ(Uids(cal, 2, 4, now, now + 12h), (V{"yearly"}));
  EXPECT_EQ(Uids(cal, 2, 4, now - 60 * 24h, now + 60 * 24h), (V{"soon", "yearly"}));
  // With no window on the calendar the request's bounds stand alone, and "old" lies between 60 and
  // 10 days back.
  EXPECT_EQ(Uids(cal, 0, 0, now - 60 * 24h, now - 10 * 24h), (V{"old", "yearly"}));

  types::Calendar only;
  only.Id = cal;
  auto one = CalsGetCalendarObjects(ctx, *pools, kDomain, only, "soon", {}, {});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Organizer, "org@example.org");
}

// Sets up one object for each reason to be counted or left out, all at the same time t except
// "outside". Only "own" and "accepted" may remain.
TEST_F(ObjectsSql, BusyObjectsOfAUser) {
  const auto mine = Calendar("u@example.org");
  const auto colleague = Calendar("c@example.org");
  // The user reaches this calendar only through the group Team, which the second query relies on.
  Grant(colleague, "Team", true);
  // Access is granted here, but the calendar does not allow free-busy, so its object is left out
  // even though the user organizes it.
  const auto hidden = Calendar("d@example.org", 0, 0, false);
  Grant(hidden, "u@example.org", false);
  // The opposite case: free-busy is allowed, but the user has no grant.
  const auto unrelated = Calendar("e@example.org");
  const auto t = Clock::now() + 48h;
  // Has no attendee rows at all; it counts because the user is its organizer.
  Store(Object(mine, "own", t, "u@example.org", {}), "u@example.org");
  Store(Object(colleague, "accepted", t, "c@example.org", {{"u@example.org", "ACCEPTED"}}),
        "c@example.org");
  Store(Object(colleague, "declined", t, "c@example.org", {{"u@example.org", "DECLINED"}}),
        "c@example.org");
  auto transparent = Object(colleague, "free", t, "c@example.org", {{"u@example.org", "ACCEPTED"}});
  transparent.CalendarObject.Transparent = true;
  Store(transparent, "c@example.org");
  Store(Object(hidden, "nofb", t, "u@example.org", {}), "d@example.org");
  Store(Object(unrelated, "elsewhere", t, "u@example.org", {}), "e@example.org");
  // Accepted and reachable, but it starts 30 days after t, outside the range of one hour either
  // way.
  Store(
      Object(colleague, "outside", t + 30 * 24h, "c@example.org", {{"u@example.org", "ACCEPTED"}}),
      "c@example.org");

  auto busy =
      CalsGetBusyObjects(ctx, *pools, kDomain, "u@example.org", {"Team", "Other"}, t - 1h, t + 1h);
  ASSERT_TRUE(busy) << busy.error().Text();
  std::vector<std::string> uids;
  for (const auto& o : *busy) {
    uids.push_back(o.Uid);
    EXPECT_EQ(o.Organizer, "");  // not selected
  }
  std::sort(uids.begin(), uids.end());
  EXPECT_EQ(uids, (std::vector<std::string>{"accepted", "own"}));
  // Without groups the colleague's calendar is out of reach, so "accepted" drops out and the
  // user's own calendar remains.
  busy = CalsGetBusyObjects(ctx, *pools, kDomain, "u@example.org", {}, t - 1h, t + 1h);
  ASSERT_TRUE(busy);
  ASSERT_EQ(busy->size(), 1u);
  EXPECT_EQ((*busy)[0].Uid, "own");
}

// The user owns two calendars, one shared with a person and one with a group, so both kinds of
// grant must go. The share on v's calendar must stay, although x also holds one of the removed
// grants.
TEST_F(ObjectsSql, RemovingEveryShareOfAUsersCalendars) {
  const auto a = Calendar("u@example.org");
  const auto b = Calendar("u@example.org");
  const auto other = Calendar("v@example.org");
  Grant(a, "x@example.org", false);
  Grant(b, "Team", true);
  Grant(other, "x@example.org", false);
  ASSERT_FALSE(DeleteAllSharedAccessForUserCalendars(ctx, *pools, kDomain, "u@example.org"));
  // Three shares were made and one is left, the one on v's calendar; the three owner rows are
  // untouched.
  EXPECT_EQ(Count("select count(*) from cals_calendars_access where not is_owner"), 1);
  EXPECT_EQ(Count("select count(*) from cals_calendars_access where is_owner"), 3);
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::sql
