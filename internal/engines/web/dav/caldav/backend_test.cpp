// The calendar store on the PostgreSQL storage: the users' calendars and
// permissions, objects stored and read back, conditional writes and
// concurrent writers.
#include "internal/engines/web/dav/caldav/backend.h"

#include <gtest/gtest.h>

#include <date/date.h>

#include <atomic>
#include <thread>

#include "internal/engines/web/dav/caldav/store_fixture.h"

namespace orvo::engines::web::dav::caldav {
namespace {

using namespace storetest;
namespace ical = common::ical;
namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;

class CalendarStore : public StoreFixture {
 protected:
  std::string Tag(const std::string& user, const std::string& path) {
    auto o = backend.GetCalendarObject(As(user), path, {});
    EXPECT_TRUE(o) << o.error().Text();
    return o ? "\"" + o->ETag + "\"" : "";
  }
  std::string Path(const std::string& user, std::int64_t id, const std::string& uid) {
    return FormFullPath(user, id, uid);
  }
  std::int64_t Count(const std::string& sql) {
    auto db = storage->Pools()->Get(ctx, kDomain, "");
    EXPECT_TRUE(db);
    std::int64_t n = -1;
    auto err = pgpool::Query(**db).QueryRow(ctx, gq::Raw(sql), n);
    EXPECT_FALSE(err) << err.Text();
    return n;
  }
  // Every row of the object, data and attendee tables and the change tags.
  std::string Dump() {
    auto db = storage->Pools()->Get(ctx, kDomain, "");
    EXPECT_TRUE(db);
    std::string out;
    auto err = pgpool::Query(**db).QueryRow(
        ctx,
        gq::Raw("select coalesce((select string_agg(concat_ws('|', id, uid, updated_at, start, "
                "\"end\", organizer, cal_id), ';' order by id) from cals_objects), '') || '#' || "
                "coalesce((select string_agg(data::text, ';' order by object_id) from "
                "cals_objects_data), '') || '#' || coalesce((select string_agg(concat_ws('|', "
                "object_uid, attendee, partstat), ';' order by object_uid, attendee) from "
                "cals_objects_attendees), '') || '#' || coalesce((select string_agg(concat_ws("
                "'|', id, updated_at), ';' order by id) from cals_calendars), '')"),
        out);
    EXPECT_FALSE(err) << err.Text();
    return out;
  }
};

TEST_F(CalendarStore, CalendarsAreOwnFirstThenSharedEachByNumberDescendingUnderTheUsersHome) {
  const auto a1 = NewCalendar("alice@example.org", "first");
  const auto a2 = NewCalendar("alice@example.org", "second");
  const auto b1 = NewCalendar("bob@example.org", "bob read");
  const auto b2 = NewCalendar("bob@example.org", "bob team");
  const auto b3 = NewCalendar("bob@example.org", "bob private");
  Share(b1, "alice@example.org", "read");
  Share(b2, "team", "all", true);
  Share(b2, "alice@example.org", "read");  // the group's "all" wins

  auto cals = backend.Calendars(As("alice@example.org"));
  ASSERT_TRUE(cals) << cals.error().Text();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : *cals) got.emplace_back(c.Path, c.Internal->Permissions);
  const std::string home = "/caldav/alice@example.org/calendars/";
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {home + std::to_string(a2) + "/", "all"},
                     {home + std::to_string(a1) + "/", "all"},
                     {home + std::to_string(b2) + "/", "all"},
                     {home + std::to_string(b1) + "/", "read"}}));
  EXPECT_EQ(backend.CalendarHomeSetPath(As("alice@example.org")), home);

  auto perm = GetCalendarPerm(As("alice@example.org"), b3);
  ASSERT_TRUE(perm);
  EXPECT_EQ(*perm, "");
  auto none = backend.Calendars(As("carol@example.org"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(CalendarStore, ObjectIsStoredWithoutAttendeesAndReadBackWithThem) {
  const auto cal = NewCalendar("alice@example.org", "work");
  const auto path = Path("alice@example.org", cal, "ev1");
  const auto before = Count(
      "select extract(epoch from updated_at)::bigint * 1000000 + "
      "extract(microseconds from updated_at)::bigint % 1000000 from "
      "cals_calendars where id = " +
      std::to_string(cal));
  auto [status, stored] = Put("alice@example.org", path,
                              Event("ev1",
                                    "ORGANIZER;SCHEDULE-AGENT=CLIENT:mailto:Alice@example.org\r\n"
                                    "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:Bob@Example.org\r\n"
                                    "ATTENDEE;PARTSTAT=DECLINED:mailto:bob@example.org\r\n"
                                    "ATTENDEE:mailto:alice@example.org\r\nX-MOZ-GENERATION:3\r\n",
                                    "DTSTART;TZID=Europe/Moscow:20270105T100000",
                                    "DTEND;TZID=Europe/Moscow:20270105T113000"));
  ASSERT_EQ(status, 0) << stored;
  EXPECT_EQ(stored, path);

  // The row: times in UTC, the organizer without its scheme.
  EXPECT_EQ(Count("select count(*) from cals_objects where uid = 'ev1' and start = "
                  "'2027-01-05 07:00:00+00' and \"end\" = '2027-01-05 08:30:00+00' and organizer "
                  "= 'alice@example.org' and not scheduled and not transparent"),
            1);
  // The attendees live in their own table, first spelling first.
  EXPECT_EQ(Count("select count(*) from cals_objects_attendees where object_uid = 'ev1'"), 2);
  EXPECT_EQ(Count("select count(*) from cals_objects_attendees where object_uid = 'ev1' and "
                  "attendee = 'bob@example.org' and partstat = 'NEEDS-ACTION'"),
            1);
  EXPECT_EQ(Count("select count(*) from cals_objects_attendees where attendee = "
                  "'alice@example.org' and partstat = 'ACCEPTED'"),
            1);
  // The stored tree: no ATTENDEE, no X-MOZ, the organizer accepted.
  EXPECT_EQ(Count("select count(*) from cals_objects_data where data->'Children'->0->'Props' ? "
                  "'ATTENDEE' or data->'Children'->0->'Props' ? 'X-MOZ-GENERATION'"),
            0);
  EXPECT_EQ(Count("select count(*) from cals_objects_data where data->'Children'->0->'Props'->"
                  "'ORGANIZER'->0->'Params' = '{\"PARTSTAT\": [\"ACCEPTED\"]}' and "
                  "data->'Children'->0->'Children' = 'null'"),
            1);
  EXPECT_GT(Count("select extract(epoch from updated_at)::bigint * 1000000 + "
                  "extract(microseconds from updated_at)::bigint % 1000000 from "
                  "cals_calendars where id = " +
                  std::to_string(cal)),
            before);

  auto got = backend.GetCalendarObject(As("alice@example.org"), path, {});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Path, path);
  EXPECT_EQ(got->ETag.find(' '), std::string::npos);
  EXPECT_EQ(ParseETag(got->ETag).value(), got->ModTime);
  ASSERT_TRUE(got->Data);
  const auto& ev = got->Data->Children.at(0);
  ASSERT_NE(ev.Get("ATTENDEE"), nullptr);
  std::vector<std::string> attendees;
  for (const auto& p : *ev.Get("ATTENDEE"))
    attendees.push_back(p.Value + "=" + p.ParamValue("PARTSTAT"));
  EXPECT_EQ(attendees,
            (Items{"mailto:alice@example.org=ACCEPTED", "mailto:bob@example.org=NEEDS-ACTION"}));
  EXPECT_EQ(ev.First("SUMMARY")->Value, "Meeting");
  EXPECT_EQ(ev.First("DTSTART")->ParamValue("TZID"), "Europe/Moscow");

  auto cals = backend.Calendars(As("alice@example.org"));
  ASSERT_TRUE(cals && cals->size() == 1);
  auto list = backend.ListCalendarObjects(As("alice@example.org"), {}, cals->front());
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().Path, path);
  EXPECT_EQ(list->front().ETag, got->ETag);
  EXPECT_FALSE(list->front().Data);

  ASSERT_FALSE(backend.DeleteCalendarObject(As("alice@example.org"), path));
  auto gone = backend.GetCalendarObject(As("alice@example.org"), path, {});
  EXPECT_EQ(Status(gone.error()), 404);
  EXPECT_EQ(Count("select count(*) from cals_objects_attendees"), 0);
}

TEST_F(CalendarStore, ConditionalWrites) {
  const auto cal = NewCalendar("alice@example.org", "work");
  const auto path = Path("alice@example.org", cal, "c1");
  ASSERT_EQ(Put("alice@example.org", path, Event("c1")).first, 0);
  const std::string first = Tag("alice@example.org", path);
  ASSERT_EQ(Put("alice@example.org", path, Event("c1", "LOCATION:two\r\n"), first).first, 0);
  const std::string current = Tag("alice@example.org", path);
  ASSERT_NE(first, current);

  struct Case {
    const char* name;
    std::string ifMatch, ifNoneMatch;
    int status;
  };
  const Case cases[] = {
      {"an older tag", first, "", 412},
      {"If-None-Match the current tag", "", current, 412},
      {"If-None-Match * on an existing object", "", "*", 412},
      {"a weak tag places no condition", "W/" + first, "", 0},
      {"a list places no condition", first + ", " + first, "", 0},
      {"If-None-Match an older tag", "", first, 0},
  };
  for (const auto& c : cases) {
    const auto before = Dump();
    auto [status, text] =
        Put("alice@example.org", path, Event("c1", "LOCATION:x\r\n"), c.ifMatch, c.ifNoneMatch);
    EXPECT_EQ(status, c.status) << c.name << ": " << text;
    if (c.status != 0) {
      EXPECT_EQ(Dump(), before) << c.name;
    }
  }
  // The current tag stores; the tag it used is gone afterwards.
  const std::string now = Tag("alice@example.org", path);
  EXPECT_EQ(Put("alice@example.org", path, Event("c1"), now).first, 0);
  EXPECT_EQ(Put("alice@example.org", path, Event("c1"), now).first, 412);
  // A tag handed out in the older form with blanks names the same instant.
  std::string older = Tag("alice@example.org", path);
  older[11] = ' ';
  older.replace(older.size() - 2, 1, " +0000 UTC");
  EXPECT_EQ(Put("alice@example.org", path, Event("c1"), older).first, 0) << older;
  // A new object with If-Match stores; If-None-Match * on a new one too.
  EXPECT_EQ(Put("alice@example.org", Path("alice@example.org", cal, "c2"), Event("c2"), now).first,
            0);
  EXPECT_EQ(
      Put("alice@example.org", Path("alice@example.org", cal, "c3"), Event("c3"), "", "*").first,
      0);
  // An unreadable strong tag is the reading error, not a failed condition.
  EXPECT_EQ(Put("alice@example.org", path, Event("c1"), "\"abc\"").first, 500);
}

TEST_F(CalendarStore, PermissionsOfSharedAndForeignCalendars) {
  const auto own = NewCalendar("bob@example.org", "bob");
  const auto readOnly = NewCalendar("bob@example.org", "read");
  const auto team = NewCalendar("bob@example.org", "team");
  Share(readOnly, "alice@example.org", "read");
  Share(team, "team", "all", true);
  ASSERT_EQ(Put("bob@example.org", Path("bob@example.org", readOnly, "r1"), Event("r1")).first, 0);
  ASSERT_EQ(Put("bob@example.org", Path("bob@example.org", own, "p1"), Event("p1")).first, 0);

  const std::string alice = "alice@example.org";
  const auto before = Dump();
  // Read-only: reading works, writing and deleting do not.
  EXPECT_TRUE(backend.GetCalendarObject(As(alice), Path(alice, readOnly, "r1"), {}));
  EXPECT_EQ(Put(alice, Path(alice, readOnly, "r1"), Event("r1")).first, 403);
  EXPECT_EQ(Put(alice, Path(alice, readOnly, "new"), Event("new")).first, 403);
  EXPECT_EQ(Status(backend.DeleteCalendarObject(As(alice), Path(alice, readOnly, "r1"))), 403);
  // Another user's calendar that is not shared: nothing at all.
  EXPECT_EQ(Status(backend.GetCalendarObject(As(alice), Path(alice, own, "p1"), {}).error()), 403);
  EXPECT_EQ(Put(alice, Path(alice, own, "p1"), Event("p1")).first, 403);
  EXPECT_EQ(Status(backend.DeleteCalendarObject(As(alice), Path(alice, own, "p1"))), 403);
  EXPECT_EQ(Status(backend.QueryCalendarObjects(As(alice), Path(alice, own, ""), {}).error()), 404);
  EXPECT_EQ(Dump(), before);

  // Through the group: all.
  ASSERT_EQ(Put(alice, Path(alice, team, "t1"), Event("t1")).first, 0);
  auto seen =
      backend.GetCalendarObject(As("bob@example.org"), Path("bob@example.org", team, "t1"), {});
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_EQ(Count("select count(*) from cals_objects where uid = 't1' and organizer = "
                  "'alice@example.org'"),
            1);
  EXPECT_FALSE(backend.DeleteCalendarObject(As(alice), Path(alice, team, "t1")));
}

TEST_F(CalendarStore, BadObjectsAndPathsChangeNothing) {
  const auto cal = NewCalendar("alice@example.org", "work");
  const std::string alice = "alice@example.org";
  ASSERT_EQ(Put(alice, Path(alice, cal, "ok"), Event("ok")).first, 0);
  const auto before = Dump();
  struct Case {
    const char* name;
    std::string path, text;
    int status;
  };
  const Case cases[] = {
      {"no DTEND", Path(alice, cal, "ok"),
       "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:ok\r\nDTSTART:20270105T100000Z\r\nEND:VEVENT\r\n"
       "END:VCALENDAR\r\n",
       400},
      {"unreadable time", Path(alice, cal, "ok"), Event("ok", "", "DTSTART:2027-01-05"), 400},
      {"a calendar number that is none", "/caldav/alice@example.org/calendars/x/ok.ics",
       Event("ok"), 500},
      {"a path without an object", "/caldav/alice@example.org/calendars", Event("ok"), 500},
  };
  for (const auto& c : cases) {
    auto [status, text] = Put(alice, c.path, c.text);
    EXPECT_EQ(status, c.status) << c.name << ": " << text;
    EXPECT_EQ(Dump(), before) << c.name;
  }
  auto [status, text] = Put(alice, "/caldav/alice@example.org/calendars/x/ok.ics", Event("ok"));
  EXPECT_NE(text.find("invalid syntax"), std::string::npos) << text;
  std::tie(status, text) = Put(alice, Path(alice, cal, "ok"), Event("ok", "", "DTSTART:20270105"));
  EXPECT_EQ(status, 0) << text;  // a date alone is a time
}

TEST_F(CalendarStore, TwoWritersHoldingOneTagOneWinsTheOtherGets412) {
  const auto cal = NewCalendar("alice@example.org", "work");
  const std::string alice = "alice@example.org";
  const auto path = Path(alice, cal, "race");
  ASSERT_EQ(Put(alice, path, Event("race")).first, 0);
  for (int round = 0; round < 20; ++round) {
    const std::string tag = Tag(alice, path);
    std::atomic<int> go{0};
    int statuses[2] = {-1, -1};
    auto writer = [&](int i) {
      go.fetch_add(1);
      while (go.load() < 2) std::this_thread::yield();
      statuses[i] = Put(alice, path,
                        Event("race", "ATTENDEE:mailto:w" + std::to_string(i) + "@example.org\r\n" +
                                          "LOCATION:writer " + std::to_string(i) + "\r\n"),
                        tag)
                        .first;
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    ASSERT_EQ(statuses[0] + statuses[1], 412)
        << "round " << round << ": " << statuses[0] << " " << statuses[1];
    const int winner = statuses[0] == 0 ? 0 : 1;
    auto got = backend.GetCalendarObject(As(alice), path, {});
    ASSERT_TRUE(got);
    const auto& ev = got->Data->Children.at(0);
    EXPECT_EQ(ev.First("LOCATION")->Value, "writer " + std::to_string(winner));
    ASSERT_NE(ev.Get("ATTENDEE"), nullptr);
    ASSERT_EQ(ev.Get("ATTENDEE")->size(), 1u);
    EXPECT_EQ(ev.Get("ATTENDEE")->front().Value,
              "mailto:w" + std::to_string(winner) + "@example.org");
  }
}

TEST_F(CalendarStore, TwoFirstWritersOfOneUidOneStoresTheOtherIsRefusedCleanly) {
  const auto cal = NewCalendar("alice@example.org", "work");
  const std::string alice = "alice@example.org";
  for (int round = 0; round < 20; ++round) {
    const std::string uid = "new" + std::to_string(round);
    const bool star = round % 2 == 0;
    std::atomic<int> go{0};
    int statuses[2] = {-1, -1};
    auto writer = [&](int i) {
      go.fetch_add(1);
      while (go.load() < 2) std::this_thread::yield();
      statuses[i] = Put(alice, Path(alice, cal, uid),
                        Event(uid, "ATTENDEE:mailto:w" + std::to_string(i) + "@example.org\r\n"),
                        "", star ? "*" : "")
                        .first;
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    const int loserStatus = star ? 412 : 409;
    // Both may also run one after the other, in which case a plain second
    // write updates.
    const bool oneAfterOther = !star && statuses[0] == 0 && statuses[1] == 0;
    if (!oneAfterOther) {
      EXPECT_TRUE((statuses[0] == 0 && statuses[1] == loserStatus) ||
                  (statuses[1] == 0 && statuses[0] == loserStatus))
          << "round " << round << ": " << statuses[0] << " " << statuses[1];
      const int winner = statuses[0] == 0 ? 0 : 1;
      EXPECT_EQ(Count("select count(*) from cals_objects_attendees where object_uid = '" + uid +
                      "' and attendee = 'w" + std::to_string(1 - winner) + "@example.org'"),
                0);
    }
    EXPECT_EQ(Count("select count(*) from cals_objects where uid = '" + uid + "'"), 1);
  }
}

TEST(CalendarObjects, PathsAreTakenApart) {
  struct Case {
    std::string path;
    std::int64_t id;
    std::string uid;
    std::string error;
  };
  const Case cases[] = {
      {"/caldav/u/calendars/5/", 5, "", ""},
      {"/caldav/u/calendars/5/ab.ics", 5, "ab", ""},
      {"/caldav/u/calendars/5/a/b.ics", 5, "a/b", ""},
      {"/caldav/u/calendars/5/E.ICS", 5, "E.ICS", ""},
      {"/caldav/u/calendars/x/e.ics", 0, "", "invalid syntax"},
      {"/caldav/u/calendars/7", 0, "", "bad path format: /caldav/u/calendars/7"},
  };
  for (const auto& c : cases) {
    auto r = GetCalIdObjectUid(c.path);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r) << c.path << ": " << r.error().Text();
    EXPECT_EQ(r->first, c.id) << c.path;
    EXPECT_EQ(r->second, c.uid) << c.path;
  }
}

TEST(CalendarObjects, TimesOfDateTimeProperties) {
  setenv("TZ", "UTC", 1);
  tzset();
  const auto at = [](int y, unsigned m, unsigned d, int h, int min) {
    return Time(date::sys_days(date::year(y) / m / d) + std::chrono::hours(h) +
                std::chrono::minutes(min));
  };
  struct Case {
    ical::Prop prop;
    std::optional<Time> want;
  };
  const Case cases[] = {
      {{"DTSTART", {{"TZID", {"Europe/Moscow"}}}, "20270105T100000"}, at(2027, 1, 5, 7, 0)},
      {{"DTSTART", {{"TZID", {"Europe/Moscow"}}}, "20270105T100000Z"}, at(2027, 1, 5, 10, 0)},
      {{"DTSTART", {{"TZID", {"America/New_York"}}}, "20270705T100000"}, at(2027, 7, 5, 14, 0)},
      {{"DTSTART", {{"TZID", {"No/Such_Zone"}}}, "20270105T100000"}, at(2027, 1, 5, 10, 0)},
      {{"DTSTART", {}, "20270105"}, at(2027, 1, 5, 0, 0)},
      {{"DTSTART", {{"VALUE", {"DATE"}}}, "20270105"}, at(2027, 1, 5, 0, 0)},
      {{"DTSTART", {}, "2027-01-05"}, std::nullopt},
      {{"DTSTART", {}, "20270105T1000"}, std::nullopt},
      {{"DTSTART", {}, "20271305T100000"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ConvertToTime(c.prop);
    if (!c.want) {
      EXPECT_FALSE(t) << c.prop.Value;
      continue;
    }
    ASSERT_TRUE(t) << c.prop.Value << ": " << t.error().Text();
    EXPECT_EQ(*t, *c.want) << c.prop.Value;
  }
}

TEST(CalendarObjects, EntityTagsHaveNoBlanksAndBothFormsAreRead) {
  const Time t = Time(std::chrono::seconds(1798000000)) + std::chrono::microseconds(123400);
  EXPECT_EQ(FormatETag(t), "2026-12-23T04:26:40.1234Z");
  EXPECT_EQ(FormatETag(Time(std::chrono::seconds(1798000000))), "2026-12-23T04:26:40Z");
  struct Case {
    std::string tag;
    std::optional<Time> want;
  };
  const Case cases[] = {
      {"2026-12-23T04:26:40.1234Z", t},
      {"2026-12-23T07:26:40.1234+03:00", t},
      {"2026-12-23 07:26:40.1234 +0300 MSK", t},
      {"2026-12-23 04:26:40.1234 +0000 UTC", t},
      {"2026-12-22 23:26:40.1234 -0500 EST", t},
      {"2026-12-23 04:26:40 +0000 UTC", Time(std::chrono::seconds(1798000000))},
      {"abc", std::nullopt},
      {"2026-12-23T04:26:40", std::nullopt},
      {"2026-12-23 04:26:40.1234", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseETag(c.tag);
    if (!c.want) {
      EXPECT_FALSE(r) << c.tag;
      continue;
    }
    ASSERT_TRUE(r) << c.tag << ": " << r.error().Text();
    EXPECT_EQ(*r, *c.want) << c.tag;
  }
}

TEST(CalendarObjects, StoredTreeKeepsEveryComponentAndValue) {
  auto cal = ical::Read(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:x\r\nSUMMARY:a\\nb\\, c\r\n"
      "DTSTART;TZID=Europe/Moscow:20270105T100000\r\nDTEND;VALUE=DATE-TIME:20270105T110000Z\r\n"
      "CATEGORIES;X-A=\"p,q\",r:one,two\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\nTRANSP:transparent\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:x\r\nRECURRENCE-ID:20270112T100000Z\r\nATTENDEE:mailto:k@example.org\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n");
  ASSERT_TRUE(cal) << cal.error().Text();
  const std::string text = EncodeStored(*cal);
  EXPECT_TRUE(text.starts_with(
      R"({"Name":"VCALENDAR","Props":{"VERSION":[{"Name":"VERSION","Params":{},"Value":"2.0"}]},"Children":[)"))
      << text;
  EXPECT_NE(
      text.find(R"("TRIGGER":[{"Name":"TRIGGER","Params":{},"Value":"-PT15M"}]},"Children":null})"),
      std::string::npos)
      << text;
  auto back = DecodeStored(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, *cal);
  EXPECT_TRUE(GetTransparent(*cal));
  EXPECT_EQ(GetScheduled(*cal), (std::pair<bool, std::string>{true, "FREQ=WEEKLY;COUNT=3"}));
  EXPECT_EQ(GetEventTitle(*cal), "a\\nb\\, c");
  // Only the first VEVENT loses its attendees.
  DeleteAttendees(*back);
  EXPECT_NE(back->Children[1].Get("ATTENDEE"), nullptr);
  EXPECT_FALSE(DecodeStored("{\"Name\": 1}"));
  EXPECT_FALSE(DecodeStored("[1"));
}

}  // namespace
}  // namespace orvo::engines::web::dav::caldav
