// The calendar store on the PostgreSQL storage: the users' calendars and
// permissions, objects stored and read back, conditional writes and
// concurrent writers.
#include "internal/engines/web/dav/caldav/backend.h"
#include "internal/engines/web/dav/caldav/calendar_mail.h"

#include <gtest/gtest.h>

#include <date/date.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/common/rawmessage/encoding.h"
#include "internal/common/rawmessage/entity.h"
#include "internal/common/rawmessage/io.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/base64.h"
#include "internal/engines/web/dav/caldav/store_fixture.h"
#include "internal/engines/web/dav/webdav/internal/elements.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/mailstorage/pgsql2/services_fixture.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"
#include "internal/plugins/smtpqueue/pgsql/test_support.h"
#include "internal/plugins/smtpqueue/plugin.h"
#include "internal/plugins/userdb/iface.h"
#include "internal/plugins/userdb/settings.h"
#include "internal/settings_v2/settings.h"
#include "internal/types/errors.h"

namespace orvo::engines::web::dav::caldav {
namespace {

using namespace storetest;
namespace ical = common::ical;
namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;

// Adds to the shared store fixture what these tests need to look behind the backend: the entity
// tag a client would hold, raw counts from the tables, a text snapshot of the stored state and the
// queued mail. Tests act through the backend and then judge by these, so a refused write can be
// shown to have left no trace.
class CalendarStore : public StoreFixture {
 protected:
  // Returns the tag with the quotes of a strong entity tag, ready to be sent back as If-Match or
  // If-None-Match. The backend hands the tag out bare, and without the quotes it would not have
  // the form a condition header uses.
  std::string Tag(const std::string& user, const std::string& path) {
    auto o = backend.GetCalendarObject(As(user), path, {});
    EXPECT_TRUE(o) << o.error().Text();
    return o ? "\"" + o->ETag + "\"" : "";
  }
  std::string Path(const std::string& user, std::int64_t id, const std::string& uid) {
    return FormFullPath(user, id, uid);
  }
  // Runs a query that yields one number directly on the storage's database, past the backend, so
  // that what was really written can be checked.
  std::int64_t Count(const std::string& sql) {
    auto db = storage->Pools()->Get(ctx, kDomain, "");
    EXPECT_TRUE(db);
    // Starts at -1, which no count(*) can return, so a failed query cannot be taken for an
    // expected 0.
    std::int64_t n = -1;
    auto err = pgpool::Query(**db).QueryRow(ctx, gq::Raw(sql), n);
    EXPECT_FALSE(err) << err.Text();
    return n;
  }
  // Every row of the object, data and attendee tables and the change tags.
  std::string Dump() {
    // The four parts are joined with '#'. Each string_agg is wrapped in coalesce because it gives
    // null over an empty table, and one null would turn the whole concatenation into null. The
    // order by in each makes two snapshots of the same state equal as text, whatever order the
    // rows are read in.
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

  // The queued mail since the last call, as "recipient: subject" in the
  // order of recipients; each row's message is kept in mails.
  Items Mailed() {
    // Reads the queue and then empties it, so each call sees only what was queued since the one
    // before. A test that wants to ignore the mail of its preparation calls this once and drops
    // the result.
    auto rows = queue.Queued(ctx);
    queue.Run(ctx, "delete from smtp_queue");
    Items out;
    mails.clear();
    for (const auto& r : rows) {
      EXPECT_EQ(r.sender, "calendars@example.org");
      EXPECT_NE(r.meta.find(R"("IsCalendarSender": true)"), std::string::npos) << r.meta;
      // The subject's encoded words in base64, over its folded lines.
      std::string subject;
      // The text searched for has two blanks after the colon and is 12 characters long, CRLF
      // included, hence at + 12 for the start of the value. A message without this exact header
      // start gives an empty subject.
      if (auto at = r.data.find("\r\nSubject:  "); at != std::string::npos) {
        std::string value;
        for (std::size_t pos = at + 12;;) {
          const auto end = r.data.find("\r\n", pos);
          value += " " + r.data.substr(pos, end - pos);
          // A line that starts with a blank or a tab continues the header, so the loop goes on
          // after its CRLF. The first line that starts otherwise, or the end of the data, finishes
          // the value.
          if (end == std::string::npos || (r.data[end + 2] != ' ' && r.data[end + 2] != '\t'))
            break;
          pos = end + 2;
        }
        std::istringstream words(value);
        for (std::string word; words >> word;) {
          std::string text = word;
          // The prefix has 10 characters and the closing "?=" has 2, so the payload starts at 10
          // and is 12 shorter than the word. Decoded words are joined without a blank, because the
          // space between neighbouring encoded words only separates them and is no part of the
          // text.
          if (word.starts_with("=?utf-8?b?") && word.ends_with("?=")) {
            text.clear();
            EXPECT_FALSE(common::util::Base64Decode(word.substr(10, word.size() - 12), text));
          }
          subject += text;
        }
      }
      out.push_back(r.rcpt + ": " + subject);
      mails.push_back(r.data);
    }
    // Only the returned list is sorted. mails keeps the order of the queue, so an index into one
    // is no index into the other unless there is a single message.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The raw messages of the last Mailed() call, which clears the list before filling it again.
  std::vector<std::string> mails;
};

// The numbers grow with each new calendar, so alice's own come back as a2, a1 and the shared ones
// as b2, b1. bob's private calendar must not appear in her list at all.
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
  // Path and permission are compared as one pair, so the right calendar with the wrong permission
  // fails as surely as a wrong order does.
  for (const auto& c : *cals) got.emplace_back(c.Path, c.Internal->Permissions);
  const std::string home = "/caldav/alice@example.org/calendars/";
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {home + std::to_string(a2) + "/", "all"},
                     {home + std::to_string(a1) + "/", "all"},
                     {home + std::to_string(b2) + "/", "all"},
                     {home + std::to_string(b1) + "/", "read"}}));
  EXPECT_EQ(backend.CalendarHomeSetPath(As("alice@example.org")), home);

  // A calendar out of the caller's reach gives an empty permission as a successful result, not an
  // error. Callers therefore have to test the text as well as the result.
  auto perm = GetCalendarPerm(As("alice@example.org"), b3);
  ASSERT_TRUE(perm);
  EXPECT_EQ(*perm, "");
  // A user with nothing of their own and nothing shared gets an empty list, again without an
  // error.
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
  // The input is untidy on purpose: bob appears twice with different case and different answers,
  // the organizer has a capital letter and a SCHEDULE-AGENT, and alice is both organizer and
  // attendee without an answer. The checks below follow each of these into the tables: bob must
  // end as one row, alice as accepted, and 10:00 to 11:30 in Moscow as 07:00 to 08:30 UTC.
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
  // The two spellings of bob fall together once they are in lower case. The first line decides, so
  // NEEDS-ACTION stays and the later DECLINED is dropped.
  EXPECT_EQ(Count("select count(*) from cals_objects_attendees where object_uid = 'ev1' and "
                  "attendee = 'bob@example.org' and partstat = 'NEEDS-ACTION'"),
            1);
  // Her ATTENDEE line gives no PARTSTAT. The ACCEPTED comes from her being the organizer as well.
  EXPECT_EQ(Count("select count(*) from cals_objects_attendees where attendee = "
                  "'alice@example.org' and partstat = 'ACCEPTED'"),
            1);
  // The stored tree: no ATTENDEE, no X-MOZ, the organizer accepted.
  EXPECT_EQ(Count("select count(*) from cals_objects_data where data->'Children'->0->'Props' ? "
                  "'ATTENDEE' or data->'Children'->0->'Props' ? 'X-MOZ-GENERATION'"),
            0);
  // Comparing the whole Params object, not just the PARTSTAT in it, also proves that
  // SCHEDULE-AGENT is gone. A component without children is stored with a JSON null there, not
  // with an empty array.
  EXPECT_EQ(Count("select count(*) from cals_objects_data where data->'Children'->0->'Props'->"
                  "'ORGANIZER'->0->'Params' = '{\"PARTSTAT\": [\"ACCEPTED\"]}' and "
                  "data->'Children'->0->'Children' = 'null'"),
            1);
  EXPECT_GT(Count("select extract(epoch from updated_at)::bigint * 1000000 + "
                  "extract(microseconds from updated_at)::bigint % 1000000 from "
                  "cals_calendars where id = " +
                  std::to_string(cal)),
            before);

  // Reading joins the two stores again: the tree comes from the data table, and the ATTENDEE lines
  // are rebuilt from the attendee table.
  auto got = backend.GetCalendarObject(As("alice@example.org"), path, {});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Path, path);
  EXPECT_EQ(got->ETag.find(' '), std::string::npos);
  // The tag carries the full change time. If formatting lost any of its fraction, a tag sent back
  // by a client would no longer equal the stored time and its conditional write would be refused.
  EXPECT_EQ(ParseETag(got->ETag).value(), got->ModTime);
  ASSERT_TRUE(got->Data);
  const auto& ev = got->Data->Children.at(0);
  ASSERT_NE(ev.Get("ATTENDEE"), nullptr);
  std::vector<std::string> attendees;
  for (const auto& p : *ev.Get("ATTENDEE"))
    attendees.push_back(p.Value + "=" + p.ParamValue("PARTSTAT"));
  // The order is that of the addresses, not that of the input, where bob came first.
  EXPECT_EQ(attendees,
            (Items{"mailto:alice@example.org=ACCEPTED", "mailto:bob@example.org=NEEDS-ACTION"}));
  EXPECT_EQ(ev.First("SUMMARY")->Value, "Meeting");
  // The UTC conversion concerns only the columns of the row. The object keeps the zone the client
  // wrote.
  EXPECT_EQ(ev.First("DTSTART")->ParamValue("TZID"), "Europe/Moscow");

  auto cals = backend.Calendars(As("alice@example.org"));
  ASSERT_TRUE(cals && cals->size() == 1);
  auto list = backend.ListCalendarObjects(As("alice@example.org"), {}, cals->front());
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().Path, path);
  EXPECT_EQ(list->front().ETag, got->ETag);
  // The empty request asks for no calendar data, so the listing gives path and tag alone.
  EXPECT_FALSE(list->front().Data);

  // An Error is true when something went wrong, so ASSERT_FALSE here means the deletion succeeded.
  ASSERT_FALSE(backend.DeleteCalendarObject(As("alice@example.org"), path));
  auto gone = backend.GetCalendarObject(As("alice@example.org"), path, {});
  EXPECT_EQ(Status(gone.error()), 404);
  // Attendees are stored apart from the object, so it has to be checked separately that the
  // deletion took them along.
  EXPECT_EQ(Count("select count(*) from cals_objects_attendees"), 0);
}

TEST_F(CalendarStore, ConditionalWrites) {
  const auto cal = NewCalendar("alice@example.org", "work");
  const auto path = Path("alice@example.org", cal, "c1");
  ASSERT_EQ(Put("alice@example.org", path, Event("c1")).first, 0);
  // Two tags are kept, one outdated by the second store and one still valid. The two stores follow
  // each other closely, so the tags differ only because the change time is kept finer than a
  // second.
  const std::string first = Tag("alice@example.org", path);
  ASSERT_EQ(Put("alice@example.org", path, Event("c1", "LOCATION:two\r\n"), first).first, 0);
  const std::string current = Tag("alice@example.org", path);
  ASSERT_NE(first, current);

  struct Case {
    const char* name;
    std::string ifMatch, ifNoneMatch;
    int status;
  };
  // The order of the rows matters. The refused cases come first because they leave the object
  // alone, so current is still the valid tag when the second case uses it. The later cases with
  // status 0 do store, and after the first of them current is outdated as well.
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
    // A refusal has to leave all the rows in the snapshot as they were, the attendees and the
    // calendar's change time included, not just the object itself.
    if (c.status != 0) {
      EXPECT_EQ(Dump(), before) << c.name;
    }
  }
  // The current tag stores; the tag it used is gone afterwards.
  const std::string now = Tag("alice@example.org", path);
  EXPECT_EQ(Put("alice@example.org", path, Event("c1"), now).first, 0);
  // The same tag a second time fails because the store just before gave the object a new change
  // time. A tag is good for one write only.
  EXPECT_EQ(Put("alice@example.org", path, Event("c1"), now).first, 412);
  // A tag handed out in the older form with blanks names the same instant.
  std::string older = Tag("alice@example.org", path);
  // Position 11 is the T: the opening quote is 0 and the ten characters of the date are 1 to 10.
  // The character before the closing quote is the Z, which gives way to the offset and the zone
  // name. "2026-12-23T04:26:40.1234Z" becomes "2026-12-23 04:26:40.1234 +0000 UTC", both inside
  // the quotes.
  older[11] = ' ';
  older.replace(older.size() - 2, 1, " +0000 UTC");
  EXPECT_EQ(Put("alice@example.org", path, Event("c1"), older).first, 0) << older;
  // A new object with If-Match stores; If-None-Match * on a new one too.
  EXPECT_EQ(Put("alice@example.org", Path("alice@example.org", cal, "c2"), Event("c2"), now).first,
            0);
  // The wildcard in If-None-Match asks that no object exist yet. The same header that gave 412 for
  // c1 above therefore lets c3 through.
  EXPECT_EQ(
      Put("alice@example.org", Path("alice@example.org", cal, "c3"), Event("c3"), "", "*").first,
      0);
  // An unreadable strong tag is the reading error, not a failed condition.
  EXPECT_EQ(Put("alice@example.org", path, Event("c1"), "\"abc\"").first, 500);
}

// Bob owns three calendars that alice meets in three ways: not at all, for reading, and through a
// group with full rights. The refusals come first and are compared with one snapshot. Only then
// does alice write through the group.
TEST_F(CalendarStore, PermissionsOfSharedAndForeignCalendars) {
  const auto own = NewCalendar("bob@example.org", "bob");
  const auto readOnly = NewCalendar("bob@example.org", "read");
  const auto team = NewCalendar("bob@example.org", "team");
  Share(readOnly, "alice@example.org", "read");
  Share(team, "team", "all", true);
  // The objects are put there by their owner, so the refusals below concern something that exists
  // and cannot be explained by an absent object.
  ASSERT_EQ(Put("bob@example.org", Path("bob@example.org", readOnly, "r1"), Event("r1")).first, 0);
  ASSERT_EQ(Put("bob@example.org", Path("bob@example.org", own, "p1"), Event("p1")).first, 0);

  const std::string alice = "alice@example.org";
  // Taken once after the preparation and compared after the last refusal, so a single check covers
  // all the refused calls in between.
  const auto before = Dump();
  // Read-only: reading works, writing and deleting do not.
  EXPECT_TRUE(backend.GetCalendarObject(As(alice), Path(alice, readOnly, "r1"), {}));
  EXPECT_EQ(Put(alice, Path(alice, readOnly, "r1"), Event("r1")).first, 403);
  // Creating is refused just like overwriting, so the permission is what decides and not whether
  // the object exists.
  EXPECT_EQ(Put(alice, Path(alice, readOnly, "new"), Event("new")).first, 403);
  EXPECT_EQ(Status(backend.DeleteCalendarObject(As(alice), Path(alice, readOnly, "r1"))), 403);
  // Another user's calendar that is not shared: nothing at all.
  EXPECT_EQ(Status(backend.GetCalendarObject(As(alice), Path(alice, own, "p1"), {}).error()), 403);
  EXPECT_EQ(Put(alice, Path(alice, own, "p1"), Event("p1")).first, 403);
  EXPECT_EQ(Status(backend.DeleteCalendarObject(As(alice), Path(alice, own, "p1"))), 403);
  // A query addresses the calendar as a whole and answers 404 when the caller does not reach it,
  // while the calls on a single object answer 403.
  EXPECT_EQ(Status(backend.QueryCalendarObjects(As(alice), Path(alice, own, ""), {}).error()), 404);
  EXPECT_EQ(Dump(), before);

  // Through the group: all.
  ASSERT_EQ(Put(alice, Path(alice, team, "t1"), Event("t1")).first, 0);
  // Read back by the owner under his own path, which shows that both paths lead to the same stored
  // object.
  auto seen =
      backend.GetCalendarObject(As("bob@example.org"), Path("bob@example.org", team, "t1"), {});
  ASSERT_TRUE(seen) << seen.error().Text();
  // The event was built without an ORGANIZER line, so the organizer falls back to the user who
  // stored it: alice, although the calendar belongs to bob.
  EXPECT_EQ(Count("select count(*) from cals_objects where uid = 't1' and organizer = "
                  "'alice@example.org'"),
            1);
  EXPECT_FALSE(backend.DeleteCalendarObject(As(alice), Path(alice, team, "t1")));
}

TEST_F(CalendarStore, BadObjectsAndPathsChangeNothing) {
  const auto cal = NewCalendar("alice@example.org", "work");
  const std::string alice = "alice@example.org";
  // A good object is stored first under the UID that the bad ones use. The snapshot can then show
  // that a failed replacement leaves the old version as it was.
  ASSERT_EQ(Put(alice, Path(alice, cal, "ok"), Event("ok")).first, 0);
  const auto before = Dump();
  struct Case {
    const char* name;
    std::string path, text;
    int status;
  };
  // Trouble in the object is the client's and gives 400. A path that cannot be taken apart gives
  // 500: the first such row fails on reading the number x, the second is too short to hold a
  // number at all.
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
  // The status alone would not tell the two path errors apart, so the text is checked too: it has
  // to be the one from reading the number.
  auto [status, text] = Put(alice, "/caldav/alice@example.org/calendars/x/ok.ics", Event("ok"));
  EXPECT_NE(text.find("invalid syntax"), std::string::npos) << text;
  std::tie(status, text) = Put(alice, Path(alice, cal, "ok"), Event("ok", "", "DTSTART:20270105"));
  EXPECT_EQ(status, 0) << text;  // a date alone is a time
}

// Both writers send the same valid tag, so comparing it and storing the new version must be one
// indivisible step. If both could compare before either stored, both would get 0 and one change
// would be lost without notice.
TEST_F(CalendarStore, TwoWritersHoldingOneTagOneWinsTheOtherGets412) {
  const auto cal = NewCalendar("alice@example.org", "work");
  const std::string alice = "alice@example.org";
  const auto path = Path(alice, cal, "race");
  ASSERT_EQ(Put(alice, path, Event("race")).first, 0);
  // A race may by chance not happen in one round, so it is repeated. The tag is read anew each
  // time because the winner of the last round has changed it.
  for (int round = 0; round < 20; ++round) {
    const std::string tag = Tag(alice, path);
    // A starting gate: each thread counts itself in and spins until both have arrived, so that the
    // two Put calls begin as close together as possible.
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
    // The sum states that one got 0 and the other 412. Two winners would add up to 0 and two
    // refusals to 824.
    ASSERT_EQ(statuses[0] + statuses[1], 412)
        << "round " << round << ": " << statuses[0] << " " << statuses[1];
    const int winner = statuses[0] == 0 ? 0 : 1;
    auto got = backend.GetCalendarObject(As(alice), path, {});
    ASSERT_TRUE(got);
    const auto& ev = got->Data->Children.at(0);
    EXPECT_EQ(ev.First("LOCATION")->Value, "writer " + std::to_string(winner));
    ASSERT_NE(ev.Get("ATTENDEE"), nullptr);
    // Object and attendees are in different tables, so the loser could have left its attendee
    // behind even with the right LOCATION. Exactly one attendee, the winner's, shows that both
    // parts come from the same write.
    ASSERT_EQ(ev.Get("ATTENDEE")->size(), 1u);
    EXPECT_EQ(ev.Get("ATTENDEE")->front().Value,
              "mailto:w" + std::to_string(winner) + "@example.org");
  }
}

// Here there is no row yet whose change time could be compared, so the collision is over creating
// the UID. A write that is turned away must not leave attendees for an object that is not its own.
TEST_F(CalendarStore, TwoFirstWritersOfOneUidOneStoresTheOtherIsRefusedCleanly) {
  const auto cal = NewCalendar("alice@example.org", "work");
  const std::string alice = "alice@example.org";
  for (int round = 0; round < 20; ++round) {
    const std::string uid = "new" + std::to_string(round);
    // Even rounds send If-None-Match with the wildcard, odd rounds send no condition. The two
    // kinds of refusal carry different statuses.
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
    // With the wildcard the loser's own condition has failed, which is 412. Without one it meets
    // an object created at the same moment, which is a conflict, 409.
    const int loserStatus = star ? 412 : 409;
    // Both may also run one after the other, in which case a plain second
    // write updates.
    const bool oneAfterOther = !star && statuses[0] == 0 && statuses[1] == 0;
    // The exception can only apply to odd rounds. With the wildcard the second writer finds the
    // object and is refused even when the two run strictly one after the other.
    if (!oneAfterOther) {
      EXPECT_TRUE((statuses[0] == 0 && statuses[1] == loserStatus) ||
                  (statuses[1] == 0 && statuses[0] == loserStatus))
          << "round " << round << ": " << statuses[0] << " " << statuses[1];
      const int winner = statuses[0] == 0 ? 0 : 1;
      EXPECT_EQ(Count("select count(*) from cals_objects_attendees where object_uid = '" + uid +
                      "' and attendee = 'w" + std::to_string(1 - winner) + "@example.org'"),
                0);
    }
    // Holds for each outcome, the one with two successes included: the second write then updated
    // the row and did not add another.
    EXPECT_EQ(Count("select count(*) from cals_objects where uid = '" + uid + "'"), 1);
  }
}

// Builds the nested filter of a calendar query: the time range sits on VEVENT, which sits inside
// VCALENDAR. A zero time leaves that side of the range open.
proto::CompFilter Week(Time start, Time end) {
  proto::CompFilter ev;
  ev.Name = "VEVENT";
  ev.Start = start;
  ev.End = end;
  proto::CompFilter root;
  root.Name = "VCALENDAR";
  root.Comps.push_back(ev);
  return root;
}

TEST_F(CalendarStore, QueryTakesTheEventsOfItsTimeRangeWithTheirDataWhenAsked) {
  const std::string alice = "alice@example.org";
  const auto cal = NewCalendar(alice, "work");
  struct Ev {
    const char *uid, *start, *end, *extra;
  };
  // The week of 4 January 2027, 00:00 to 00:00 UTC.
  const Ev events[] = {
      {"inside", "20270105T100000Z", "20270105T110000Z", ""},
      {"over-the-start", "20270103T200000Z", "20270104T020000Z", ""},
      {"ends-at-the-start", "20270103T200000Z", "20270104T000000Z", ""},
      {"starts-at-the-end", "20270111T000000Z", "20270111T010000Z", ""},
      {"before", "20261220T100000Z", "20261220T110000Z", ""},
      {"after", "20270120T100000Z", "20270120T110000Z", ""},
      {"recurring-from-before", "20261201T100000Z", "20261201T110000Z", "RRULE:FREQ=WEEKLY\r\n"},
      {"with-attendee", "20270107T090000Z", "20270107T100000Z",
       "ATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\n"},
  };
  // Each event goes through a real store, so the query is tested against the start, end and
  // recurrence that the backend itself worked out.
  for (const auto& e : events) {
    auto [status, text] = Put(
        alice, Path(alice, cal, e.uid),
        Event(e.uid, e.extra, std::string("DTSTART:") + e.start, std::string("DTEND:") + e.end));
    ASSERT_EQ(status, 0) << e.uid << ": " << text;
  }
  const Time from = date::sys_days(date::year(2027) / 1 / 4);
  const Time to = date::sys_days(date::year(2027) / 1 / 11);
  // Cuts each path down to its last segment and collects them in a set, since the order of the
  // answers is not what is tested.
  auto uids = [&](const std::vector<proto::CalendarObject>& list) {
    std::set<std::string> out;
    for (const auto& co : list) out.insert(co.Path.substr(co.Path.rfind('/') + 1));
    return out;
  };
  // An event belongs to the week when it overlaps it, and touching an edge is not enough: ending
  // at 00:00 on the 4th or starting at 00:00 on the 11th leaves it out. The weekly event is stored
  // with its first occurrence on 1 December, yet it has to be found, as 35 days later it falls on
  // 5 January.
  const std::set<std::string> week = {"inside.ics", "over-the-start.ics",
                                      "recurring-from-before.ics", "with-attendee.ics"};

  proto::CalendarQuery q;
  q.CompFilter = Week(from, to);
  auto got = backend.QueryCalendarObjects(As(alice), Path(alice, cal, ""), q);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(uids(*got), week);
  // CompRequest is still empty at this point, so matching objects come back without their data.
  for (const auto& co : *got) EXPECT_FALSE(co.Data) << co.Path;

  // Asked for calendar data, each answer carries the object as a GET would.
  q.CompRequest.AllProps = q.CompRequest.AllComps = true;
  got = backend.QueryCalendarObjects(As(alice), Path(alice, cal, ""), q);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(uids(*got), week);
  for (const auto& co : *got) {
    ASSERT_TRUE(co.Data) << co.Path;
    auto one = backend.GetCalendarObject(As(alice), co.Path, {});
    ASSERT_TRUE(one) << one.error().Text();
    // The data is compared as a whole with that of a single read, attendees included. A query that
    // returned the stored tree without putting the attendees back would fail here on
    // with-attendee.
    EXPECT_EQ(*co.Data, *one->Data) << co.Path;
    EXPECT_EQ(co.ETag, one->ETag);
  }

  // An open end, an open start, and no time range at all.
  q.CompFilter = Week(from, Time{});
  got = backend.QueryCalendarObjects(As(alice), Path(alice, cal, ""), q);
  ASSERT_TRUE(got);
  // The 4 events of the week and 2 more: the one starting at the old end and the one on the 20th.
  // Those that are over by the 4th stay out.
  EXPECT_EQ(uids(*got).size(), week.size() + 2);
  q.CompFilter = Week(Time{}, to);
  got = backend.QueryCalendarObjects(As(alice), Path(alice, cal, ""), q);
  ASSERT_TRUE(got);
  // Again 4 and 2: now the event on 20 December and the one ending exactly at the old start join,
  // while those from the 11th on stay out.
  EXPECT_EQ(uids(*got).size(), week.size() + 2);
  q.CompFilter = {};
  got = backend.QueryCalendarObjects(As(alice), Path(alice, cal, ""), q);
  ASSERT_TRUE(got);
  // A filter without components sets no limit, so all 8 stored events come back.
  EXPECT_EQ(got->size(), std::size(events));
}

// Alice asks when bob is busy. The events cover what decides whether a time counts: its place in
// the range, transparency, the calendar it is in and, for events organized by someone else, bob's
// own answer.
TEST_F(CalendarStore, FreeBusyOfAColleague) {
  const std::string alice = "alice@example.org", bob = "bob@example.org";
  const auto bobs = NewCalendar(bob, "bob");
  auto hidden = storage->AddUserCalendar(ctx, kDomain, bob, "hidden", 0, 0, false, "", false);
  ASSERT_FALSE(hidden) << hidden.Text();
  std::int64_t hiddenId = 0;
  // Creating the calendar returned only an error value, so its number has to be found by name in
  // bob's list.
  auto bobsCalendars = storage->GetUserCalendars(ctx, kDomain, bob, {});
  ASSERT_TRUE(bobsCalendars) << bobsCalendars.error().Text();
  for (const auto& c : bobsCalendars->Items)
    if (c.Name == "hidden") hiddenId = c.Id;
  // Shared with bob because the three events he is invited to are stored in alice's calendar, not
  // in one of his.
  const auto alices = NewCalendar(alice, "alice");
  Share(alices, bob, "read");
  struct Ev {
    std::string user;
    std::int64_t cal;
    const char *uid, *start, *end, *extra;
  };
  const Ev events[] = {
      {bob, bobs, "own", "20270105T100000Z", "20270105T110000Z", ""},
      {bob, bobs, "own-moscow", "20270106T100000", "20270106T110000", ""},
      {bob, bobs, "transparent", "20270105T120000Z", "20270105T130000Z", "TRANSP:TRANSPARENT\r\n"},
      {bob, bobs, "started-before", "20270103T230000Z", "20270104T010000Z", ""},
      {bob, bobs, "at-the-end", "20270111T000000Z", "20270111T010000Z", ""},
      {bob, hiddenId, "free-busy-off", "20270105T140000Z", "20270105T150000Z", ""},
      // Alice organizes; bob sees her calendar and answers.
      {alice, alices, "accepted", "20270107T090000Z", "20270107T100000Z",
       "ATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\n"},
      {alice, alices, "tentative", "20270107T110000Z", "20270107T120000Z",
       "ATTENDEE;PARTSTAT=TENTATIVE:mailto:bob@example.org\r\n"},
      {alice, alices, "no-answer", "20270107T130000Z", "20270107T140000Z",
       "ATTENDEE:mailto:bob@example.org\r\n"},
  };
  for (const auto& e : events) {
    // A value ending in Z is already UTC and gets no parameter; another one is given the Moscow
    // zone. "20270106T100000" becomes "DTSTART;TZID=Europe/Moscow:20270106T100000", which the
    // reply must show as 07:00 UTC.
    std::string start = std::string("DTSTART") +
                        (std::string_view(e.start).ends_with('Z') ? ":" : ";TZID=Europe/Moscow:") +
                        e.start;
    std::string end = std::string("DTEND") +
                      (std::string_view(e.end).ends_with('Z') ? ":" : ";TZID=Europe/Moscow:") +
                      e.end;
    auto [status, text] =
        Put(e.user, Path(e.user, e.cal, e.uid), Event(e.uid, e.extra, start, end));
    ASSERT_EQ(status, 0) << e.uid << ": " << text;
  }

  // Builds a free-busy request for the week of 4 January. A property named in drop is then cut
  // out, which gives requests that are complete but for one line.
  auto request = [](const std::string& attendees, const std::string& drop = "") {
    std::string fb =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nMETHOD:REQUEST\r\n"
        "BEGIN:VFREEBUSY\r\nUID:req\r\nDTSTAMP:20270101T000000Z\r\n"
        "DTSTART:20270104T000000Z\r\nDTEND:20270111T000000Z\r\n"
        "ORGANIZER;CN=Alice:mailto:alice@example.org\r\n" +
        attendees + "END:VFREEBUSY\r\nEND:VCALENDAR\r\n";
    if (!drop.empty()) {
      // Searching with the preceding CRLF finds the name only at the start of a line. The 2 added
      // moves past that CRLF to the line itself, and the erased length includes the line's own
      // CRLF, so no empty line is left behind.
      auto at = fb.find("\r\n" + drop) + 2;
      fb.erase(at, fb.find("\r\n", at) + 2 - at);
    }
    return ical::Read(fb).value();
  };
  auto reply = backend.PostOutboxObject(
      As(alice),
      request("ATTENDEE:mailto:bob@example.org\r\nATTENDEE:mailto:carol@example.org\r\n"));
  ASSERT_TRUE(reply) << reply.error().Text();
  // The request names two attendees, yet the reply is for the first alone. Below, the reply is
  // also checked to carry a single ATTENDEE.
  EXPECT_EQ(reply->Recipient, bob);
  const auto& r = reply->Reply;
  EXPECT_EQ(r.First("METHOD")->Value, "REPLY");
  EXPECT_EQ(r.First("PRODID")->Value, "-//test//EN");
  ASSERT_EQ(r.Children.size(), 1u);
  const auto& fb = r.Children[0];
  EXPECT_EQ(fb.Name, "VFREEBUSY");
  std::vector<std::string> names;
  for (const auto& l : fb.Props) names.push_back(l.Name);
  // Pins the order of the properties too, since Props is walked from front to back. The names are
  // listed once each even where a property has several values.
  EXPECT_EQ(names,
            (Items{"ORGANIZER", "ATTENDEE", "DTSTART", "DTEND", "DTSTAMP", "UID", "FREEBUSY"}));
  EXPECT_EQ(fb.First("ORGANIZER")->ParamValue("CN"), "Alice");
  EXPECT_EQ(fb.Get("ATTENDEE")->size(), 1u);
  // The reply gets a UID of its own, 36 characters long, and does not reuse the one of the
  // request.
  EXPECT_EQ(fb.First("UID")->Value.size(), 36u);
  EXPECT_NE(fb.First("UID")->Value, "req");
  // The length of a UTC time such as 20270101T000000Z: 8 for the date, the T, 6 for the time and
  // the Z.
  EXPECT_EQ(fb.First("DTSTAMP")->Value.size(), 16u);
  std::set<std::string> busy;
  for (const auto& p : *fb.Get("FREEBUSY")) {
    EXPECT_EQ(p.ParamValue("FBTYPE"), "BUSY");
    busy.insert(p.Value);
  }
  // Four times remain of nine events. The Moscow one appears converted to UTC, and the one
  // starting exactly at the end of the range is in, unlike in a calendar query. Left out are the
  // transparent event, the one begun before the range, the one in the hidden calendar, and the two
  // that bob has not accepted.
  EXPECT_EQ(busy, (std::set<std::string>{
                      "20270105T100000Z/20270105T110000Z", "20270106T070000Z/20270106T080000Z",
                      "20270111T000000Z/20270111T010000Z", "20270107T090000Z/20270107T100000Z"}));

  // Looked up as written: stored addresses are lower case.
  reply = backend.PostOutboxObject(As(alice), request("ATTENDEE:mailto:Bob@example.org\r\n"));
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->Recipient, "Bob@example.org");
  // The address with a capital B matches no stored user, and this is no error: the reply is a
  // normal one without any FREEBUSY line. It cannot be told from the reply for a user who is free
  // all week.
  EXPECT_EQ(reply->Reply.Children.at(0).Get("FREEBUSY"), nullptr);

  // The request's parts, each missing in turn.
  const std::pair<std::string, std::string> missing[] = {
      {"ORGANIZER", "no ORGANIZER prop"},
      {"ATTENDEE", "no ATTENDEE prop"},
      {"DTSTART", "no DTSTART prop"},
      {"DTEND", "no DTEND prop"},
  };
  // Each request lacks exactly one property and the error must name that one, so a check that is
  // left out cannot hide behind another.
  for (const auto& [prop, text] : missing) {
    auto bad =
        backend.PostOutboxObject(As(alice), request("ATTENDEE:mailto:bob@example.org\r\n", prop));
    ASSERT_FALSE(bad) << prop;
    EXPECT_NE(bad.error().Text().find(text), std::string::npos) << bad.error().Text();
  }
  // A readable object that holds a VEVENT instead of a VFREEBUSY is refused as unsupported, before
  // any question of its properties.
  auto event = ical::Read(Event("x")).value();
  auto unsupported = backend.PostOutboxObject(As(alice), event);
  ASSERT_FALSE(unsupported);
  EXPECT_NE(unsupported.error().Text().find("unsupported"), std::string::npos);
}

TEST(CalendarObjects, PathsAreTakenApart) {
  struct Case {
    std::string path;
    std::int64_t id;
    std::string uid;
    std::string error;
  };
  // A calendar's own path gives an empty UID. Everything after the number counts as the UID,
  // slashes included, and only a lower-case ".ics" is removed. The slash after the number is
  // required: "calendars/7" without it is a bad path, while "calendars/5/" is fine. In the rows
  // with an error, id and uid are not looked at.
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
  // Times without a known zone are read in the server's zone, so it is fixed here before the first
  // conversion. Without this the expected instants would depend on the machine that runs the test.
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
  // Moscow is 3 hours ahead, so 10:00 is 07:00 UTC; New York in July is 4 behind, so 10:00 is
  // 14:00. A Z overrides the TZID next to it, and an unknown zone falls back to the server's, here
  // UTC. A date alone is its midnight. Dashes, a time without seconds and a month 13 are errors.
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
    // No expected instant means that the value must be refused, so the comparison below is
    // skipped.
    if (!c.want) {
      EXPECT_FALSE(t) << c.prop.Value;
      continue;
    }
    ASSERT_TRUE(t) << c.prop.Value << ": " << t.error().Text();
    EXPECT_EQ(*t, *c.want) << c.prop.Value;
  }
}

TEST(CalendarObjects, EntityTagsHaveNoBlanksAndBothFormsAreRead) {
  // 123400 microseconds are chosen for their trailing zeros: the fraction has to be written as
  // .1234, and a whole second without any fraction.
  const Time t = Time(std::chrono::seconds(1798000000)) + std::chrono::microseconds(123400);
  EXPECT_EQ(FormatETag(t), "2026-12-23T04:26:40.1234Z");
  EXPECT_EQ(FormatETag(Time(std::chrono::seconds(1798000000))), "2026-12-23T04:26:40Z");
  struct Case {
    std::string tag;
    std::optional<Time> want;
  };
  // What counts is the instant, not the spelling: 07:26:40 at +03:00 and 23:26:40 of the day
  // before at -0500 are both 04:26:40 UTC. A time without an offset names no instant and is
  // refused in either form.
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
  // The object has something of each kind that could get lost: escaped text, quoted parameters, a
  // component nested two levels deep, and a second VEVENT with the same UID for a changed
  // occurrence.
  auto cal = ical::Read(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:x\r\nSUMMARY:a\\nb\\, c\r\n"
      "DTSTART;TZID=Europe/Moscow:20270105T100000\r\nDTEND;VALUE=DATE-TIME:20270105T110000Z\r\n"
      "CATEGORIES;X-A=\"p,q\",r:one,two\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\nTRANSP:transparent\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:x\r\nRECURRENCE-ID:20270112T100000Z\r\nATTENDEE:mailto:k@example.org\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n");
  ASSERT_TRUE(cal) << cal.error().Text();
  const std::string text = EncodeStored(*cal);
  // The exact text is checked, not just that it can be read back, because objects already stored
  // have this shape. Each property name leads to a list, as a name may occur more than once, and
  // each entry repeats its name.
  EXPECT_TRUE(text.starts_with(
      R"({"Name":"VCALENDAR","Props":{"VERSION":[{"Name":"VERSION","Params":{},"Value":"2.0"}]},"Children":[)"))
      << text;
  EXPECT_NE(
      text.find(R"("TRIGGER":[{"Name":"TRIGGER","Params":{},"Value":"-PT15M"}]},"Children":null})"),
      std::string::npos)
      << text;
  auto back = DecodeStored(text);
  ASSERT_TRUE(back) << back.error().Text();
  // Encoding followed by decoding must give an equal tree, so nothing a client sent is lost
  // between storing and reading.
  EXPECT_EQ(*back, *cal);
  // The object says "transparent" in lower case, so the value is matched without regard to case.
  EXPECT_TRUE(GetTransparent(*cal));
  EXPECT_EQ(GetScheduled(*cal), (std::pair<bool, std::string>{true, "FREQ=WEEKLY;COUNT=3"}));
  // The title comes back in its escaped form, with the backslashes still in it. Whoever shows it
  // to people has to unescape it first.
  EXPECT_EQ(GetEventTitle(*cal), "a\\nb\\, c");
  // Only the first VEVENT loses its attendees.
  DeleteAttendees(*back);
  // The index 1 is the changed occurrence, which keeps its attendee even though the call above has
  // worked on the first VEVENT.
  EXPECT_NE(back->Children[1].Get("ATTENDEE"), nullptr);
  // Both kinds of failure must come back as errors: valid JSON whose Name is not a text, and JSON
  // that breaks off.
  EXPECT_FALSE(DecodeStored("{\"Name\": 1}"));
  EXPECT_FALSE(DecodeStored("[1"));
}

// Invitations go to the attendees but the writer, once per change: a store
// that changes nothing mails nobody again, one that changes the attendee
// list or the event mails everyone left, and an attendee storing the event
// with a new answer of their own mails only the attendees outside the
// domain.
TEST_F(CalendarStore, InvitationsGoOutOncePerChange) {
  const auto cal = NewCalendar("alice@example.org", "work");
  const auto bobs = NewCalendar("bob@example.org", "bob");
  const auto path = Path("alice@example.org", cal, "inv");
  // Each person's line is kept apart so that the steps can put the same event together in another
  // order or with someone left out.
  const std::string org = "ORGANIZER:mailto:alice@example.org\r\n";
  const std::string bob = "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:bob@example.org\r\n";
  const std::string carol = "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:carol@remote.test\r\n";
  const std::string self = "ATTENDEE:mailto:alice@example.org\r\n";
  const std::string subject = "Приглашение: \"Meeting\"";
  // The steps build on each other: each is compared with the event as the step before left it.
  // Putting carol back therefore mails bob too, since the list has changed for everyone. When bob
  // files his copy, the same UID is stored in his own calendar, and the step expects mail to carol
  // alone, who is outside the domain.
  struct Step {
    std::string name, user, path, text;
    Items mailed;
  } steps[] = {
      {"a new event",
       "alice@example.org",
       path,
       Event("inv", org + bob + carol + self),
       {"bob@example.org: " + subject, "carol@remote.test: " + subject}},
      {"the same again", "alice@example.org", path, Event("inv", org + bob + carol + self), {}},
      {"the same in another order of properties",
       "alice@example.org",
       path,
       Event("inv", self + carol + bob + org),
       {}},
      {"an attendee less",
       "alice@example.org",
       path,
       Event("inv", org + bob + self),
       {"bob@example.org: " + subject}},
      {"a changed description",
       "alice@example.org",
       path,
       Event("inv", org + bob + self + "DESCRIPTION:room 4\r\n"),
       {"bob@example.org: " + subject}},
      {"carol back",
       "alice@example.org",
       path,
       Event("inv", org + bob + carol + self + "DESCRIPTION:room 4\r\n"),
       {"bob@example.org: " + subject, "carol@remote.test: " + subject}},
      {"bob files his copy with his answer",
       "bob@example.org",
       Path("bob@example.org", bobs, "inv"),
       Event("inv", org + "ATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\n" + carol + self +
                        "DESCRIPTION:room 4\r\n"),
       {"carol@remote.test: " + subject}},
      {"bob stores it again unchanged",
       "bob@example.org",
       Path("bob@example.org", bobs, "inv"),
       Event("inv", org + "ATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\n" + carol + self +
                        "DESCRIPTION:room 4\r\n"),
       {}},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    auto [status, stored] = Put(st.user, st.path, st.text);
    ASSERT_EQ(status, 0) << stored;
    // Reading the mail also empties the queue, so mail from one step cannot show up in the next.
    // The steps that expect nobody depend on that.
    EXPECT_EQ(Mailed(), st.mailed);
  }
  // The answer bob stored with his own copy is recorded with the UID, so it belongs to the event
  // and not just to the object in his calendar.
  EXPECT_EQ(Count("select count(*) from cals_objects_attendees where object_uid = 'inv' and "
                  "attendee = 'bob@example.org' and partstat = 'ACCEPTED'"),
            1);
}

// The invitation as its recipients read it: the event's values as text in
// the page, even when they look like markup; the calendar object inline and
// as invite.ics with the method REQUEST.
TEST_F(CalendarStore, AnInvitationCarriesTheObjectAndShowsValuesAsText) {
  const auto cal = NewCalendar("alice@example.org", "work");
  // The object is built by hand because it needs what would do harm in a page: markup in the title
  // and the description, and a quote in an address. It also comes with METHOD:PUBLISH, which the
  // invitation has to replace.
  auto [status, stored] = Put(
      "alice@example.org", Path("alice@example.org", cal, "x"),
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nMETHOD:PUBLISH\r\nBEGIN:VEVENT\r\n"
      "UID:x\r\nDTSTART:20270105T100000Z\r\nDTEND:20270105T110000Z\r\n"
      "SUMMARY:<img src=x onerror=alert(1)>\r\nDESCRIPTION:first\\nsecond <b>\r\n"
      "ORGANIZER:mailto:alice@example.org\r\n"
      "ATTENDEE:mailto:b\"ob@example.org\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  ASSERT_EQ(status, 0) << stored;
  // Exactly one message, which is also what makes mails[0] below certain to be this one.
  ASSERT_EQ(Mailed(), Items{"b\"ob@example.org: Приглашение: \"<img src=x onerror=alert(1)>\""});
  auto msg = common::rawmessage::Read(common::rawmessage::StringReader::View(mails[0]));
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_EQ(msg->mediaType, "multipart/mixed");
  // The parts in order, decoded: plain, HTML, the calendar, the attachment.
  std::vector<std::pair<std::string, std::string>> parts;
  // A std::function because the lambda calls itself by name for nested multiparts. A failed ASSERT
  // inside it leaves only the lambda, not the test; the part is then not added, and the count of
  // parts checked afterwards shows it.
  std::function<void(const common::rawmessage::RawEntity&)> walk =
      [&](const common::rawmessage::RawEntity& e) {
        if (auto mr = e.MultipartReader()) {
          for (auto part = mr->NextPart(); part; part = mr->NextPart()) walk(*part);
          return;
        }
        // Each leaf is decoded as base64 without looking at its headers, so the parts can be
        // compared as plain text.
        auto r = common::rawmessage::TransferEncodingReader("base64", e.Body);
        ASSERT_TRUE(r);
        std::string body;
        ASSERT_FALSE(common::rawmessage::ReadAll(**r, body));
        parts.emplace_back(e.Header.Get("Content-Type"), body);
      };
  walk(*msg);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].first, "text/plain; charset=utf-8");
  // Plain text needs no escaping, so the title stands there exactly as it was written.
  EXPECT_NE(parts[0].second.find("\t<img src=x onerror=alert(1)>\n"), std::string::npos);
  // The \n escape of the calendar text has become a real line break. The HTML part shows the same
  // break as a <br>.
  EXPECT_NE(parts[0].second.find("\tfirst\nsecond <b>\n"), std::string::npos);
  EXPECT_EQ(parts[1].first, "text/html; charset=utf-8");
  const std::string& page = parts[1].second;
  // The page may not contain the markup in any place, and the checks below then show that it is
  // there as visible text. Either check alone would also pass for a page that dropped the value or
  // one that showed it twice, once raw.
  EXPECT_EQ(page.find("<img"), std::string::npos) << page;
  EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << page;
  EXPECT_NE(page.find("first<br>second &lt;b&gt;"), std::string::npos) << page;
  // The same quote is written in two ways: as %22 inside the link, where it is part of an address,
  // and as an HTML entity in the text shown.
  EXPECT_NE(page.find("<a href=\"mailto:b%22ob@example.org\">b&#34;ob@example.org</a>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<a href=\"mailto:alice@example.org\">alice@example.org</a>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("05 Jan 2027 "), std::string::npos) << page;
  EXPECT_EQ(parts[2].first, "text/calendar; charset=utf-8; method=REQUEST");
  EXPECT_EQ(parts[3].first, "application/ics; name=\"invite.ics\"");
  // The inline calendar and the attached file must be the same object, so a mail program gives the
  // same result whichever of them it uses.
  EXPECT_EQ(parts[2].second, parts[3].second);
  auto sent = ical::Read(parts[3].second);
  ASSERT_TRUE(sent) << sent.error().Text();
  // There may be just one METHOD. Adding REQUEST next to the PUBLISH that came with the object
  // would leave it ambiguous.
  EXPECT_EQ(sent->Get("METHOD")->size(), 1u);
  EXPECT_EQ(sent->First("METHOD")->Value, "REQUEST");
  const auto& ev = sent->Children.at(0);
  EXPECT_EQ(ev.First("ORGANIZER")->Value, "mailto:alice@example.org");
  ASSERT_NE(ev.Get("ATTENDEE"), nullptr);
  // The stored tree has no attendees, so the object sent must have been given them again.
  EXPECT_EQ(ev.Get("ATTENDEE")->size(), 1u);
}

// With notices on, everyone who reaches the calendar hears of a new,
// changed or deleted event, once, without the calendar object; those who
// get the invitation, and the organizer, do not.
TEST_F(CalendarStore, NoticesGoToThoseWhoReachTheCalendar) {
  const auto cal = NewCalendar("alice@example.org", "Общий");
  // Notices have to be turned on for the calendar, which is why this test updates it after
  // creating it. The tests before it store events in calendars straight from NewCalendar and
  // expect invitations only.
  auto err =
      storage->UpdateUserCalendar(ctx, kDomain, "alice@example.org",
                                  types::Calendar{cal, "Общий", 0, 0, true, {}, "#007bff", true});
  ASSERT_FALSE(err) << err.Text();
  Share(cal, "Dave@example.org", "read");
  Share(cal, "team", "all", true);
  Share(cal, "crew", "read", true);
  // Erin is in both groups and must still get one notice. Bob is in a group as well, but he is an
  // attendee and gets the invitation in place of the notice.
  directory->members["team"] = {"erin@example.org", "bob@example.org"};
  directory->members["crew"] = {"erin@example.org"};
  const auto path = Path("alice@example.org", cal, "n");
  const std::string people =
      "ORGANIZER:mailto:alice@example.org\r\n"
      "ATTENDEE:mailto:bob@example.org\r\n";
  const std::string invite = "bob@example.org: Приглашение: \"Meeting\"";
  ASSERT_EQ(Put("alice@example.org", path, Event("n", people)).first, 0);
  EXPECT_EQ(Mailed(),
            (Items{invite, "dave@example.org: Создано новое событие в календаре \"Общий\"",
                   "erin@example.org: Создано новое событие в календаре \"Общий\""}));
  // Only the invitation carries the object.
  EXPECT_EQ(std::count_if(mails.begin(), mails.end(),
                          [](const auto& m) { return m.find("invite.ics") != std::string::npos; }),
            1);

  // The new LOCATION makes this a change to the event, so the invitation goes out again and the
  // notice says changed, not created.
  ASSERT_EQ(Put("alice@example.org", path, Event("n", people + "LOCATION:4\r\n")).first, 0);
  EXPECT_EQ(Mailed(), (Items{invite, "dave@example.org: Изменено событие в календаре \"Общий\"",
                             "erin@example.org: Изменено событие в календаре \"Общий\""}));

  ASSERT_FALSE(backend.DeleteCalendarObject(As("alice@example.org"), path));
  // Bob gets nothing here: a deletion sends no invitation, and as an attendee he is not among
  // those who get the notice.
  EXPECT_EQ(Mailed(), (Items{"dave@example.org: Удалено событие в календаре \"Общий\"",
                             "erin@example.org: Удалено событие в календаре \"Общий\""}));
  // A missing object is deleted without a notice.
  ASSERT_FALSE(backend.DeleteCalendarObject(As("alice@example.org"), path));
  EXPECT_EQ(Mailed(), Items{});
}

// A writer from a domain without calendars records only their own answer
// on an event that lists them, and gets no path back; anything else is
// left exactly as it was.
TEST_F(CalendarStore, AWriterWithoutCalendarsRecordsOnlyTheirAnswer) {
  const auto cal = NewCalendar("alice@example.org", "work");
  // Neither attendee has a PARTSTAT, so both are stored with an empty answer. That makes it
  // visible later which of the two has changed.
  ASSERT_EQ(Put("alice@example.org", Path("alice@example.org", cal, "r"),
                Event("r",
                      "ATTENDEE:mailto:carol@remote.test\r\n"
                      "ATTENDEE:mailto:bob@example.org\r\n"))
                .first,
            0);
  // Throws away the invitations of this first store, so that the check further down sees only what
  // the answer itself sends.
  Mailed();
  // Carol's object claims much more than her own answer: a new organizer, a new title and a
  // refusal on bob's behalf. Only her PARTSTAT may be taken from it.
  const std::string answer = Event("r",
                                   "ORGANIZER:mailto:carol@remote.test\r\nSUMMARY:Taken over\r\n"
                                   "ATTENDEE;PARTSTAT=ACCEPTED:mailto:carol@remote.test\r\n"
                                   "ATTENDEE;PARTSTAT=DECLINED:mailto:bob@example.org\r\n");
  const std::string before = Dump();
  auto [status, stored] = Put("carol@remote.test", Path("carol@remote.test", cal, "r"), answer);
  ASSERT_EQ(status, 0) << stored;
  // The empty path is how a caller tells a recorded answer from a stored object, since both
  // succeed.
  EXPECT_EQ(stored, "");
  // Both rows in one count: carol's answer has arrived, and bob's is still empty despite the
  // DECLINED in her object.
  EXPECT_EQ(Count("select count(*) from cals_objects_attendees where object_uid = 'r' and "
                  "((attendee = 'carol@remote.test' and partstat = 'ACCEPTED') or (attendee = "
                  "'bob@example.org' and partstat = ''))"),
            2);
  EXPECT_EQ(Count("select count(*) from cals_objects"), 1);
  EXPECT_EQ(Mailed(), Items{});

  // Someone the event does not list changes nothing, its change time
  // included.
  const std::string after = Dump();
  EXPECT_NE(after, before);
  const std::string stranger = Event("r", "ATTENDEE;PARTSTAT=ACCEPTED:mailto:zed@remote.test\r\n");
  auto [s2, p2] = Put("zed@remote.test", Path("zed@remote.test", cal, "r"), stranger);
  // An answer from someone the event does not list also ends without an error, so the status does
  // not tell whether anything was recorded. Only the unchanged snapshot shows that nothing was.
  ASSERT_EQ(s2, 0) << p2;
  EXPECT_EQ(p2, "");
  EXPECT_EQ(Dump(), after);
}

// Mail to the calendar sender carries answers: the sender's own answer is
// recorded on the event of the UID when the event lists the sender; any
// other mail changes nothing and makes no object.
TEST_F(CalendarStore, AnswersByMail) {
  const auto cal = NewCalendar("alice@example.org", "work");
  ASSERT_EQ(Put("alice@example.org", Path("alice@example.org", cal, "m"),
                Event("m",
                      "ORGANIZER:mailto:alice@example.org\r\n"
                      "ATTENDEE:mailto:bob@example.org\r\n"
                      "ATTENDEE:mailto:carol@remote.test\r\n"))
                .first,
            0);
  Mailed();
  // Builds the mail's calendar text around one attendee and one answer. An empty method leaves the
  // METHOD line out altogether. The title differs from the stored one, so taking over the mailed
  // object would change the snapshot.
  auto reply = [](const std::string& method, const std::string& uid, const std::string& who,
                  const std::string& answer) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//mail//EN\r\n" +
           (method.empty() ? "" : "METHOD:" + method + "\r\n") + "BEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTART:20270105T100000Z\r\nDTEND:20270105T110000Z\r\nSUMMARY:Other\r\n"
           "ORGANIZER:mailto:alice@example.org\r\nATTENDEE;PARTSTAT=" +
           answer + ":mailto:" + who + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  struct Case {
    std::string name, sender, ics;
    bool changes;
    std::string err = {};
  } cases[] = {
      {"a local attendee accepts", "Bob@Example.org",
       reply("REPLY", "m", "bob@example.org", "ACCEPTED"), true},
      {"an outside attendee declines", "carol@remote.test",
       reply("reply", "m", "carol@remote.test", "DECLINED"), true},
      {"a request by mail", "bob@example.org",
       reply("REQUEST", "m", "bob@example.org", "TENTATIVE"), false},
      {"no method", "bob@example.org", reply("", "m", "bob@example.org", "TENTATIVE"), false},
      {"a stranger answers", "mallory@example.org",
       reply("REPLY", "m", "mallory@example.org", "ACCEPTED"), false},
      {"a stranger answers for an attendee", "mallory@example.org",
       reply("REPLY", "m", "bob@example.org", "DECLINED"), false},
      {"an answer to no event", "bob@example.org",
       reply("REPLY", "none", "bob@example.org", "ACCEPTED"), false},
      {"unreadable text", "bob@example.org", "BEGIN:VCALENDAR\r\nnonsense\r\n", false,
       "ical: line 2: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Dump();
    // Mail that does not apply is passed over without an error. Only text that cannot be read as a
    // calendar is reported as one.
    auto err = PutIcsFromEmail(ctx, kDomain, c.sender, c.ics);
    if (!c.err.empty()) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.err), std::string::npos) << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    if (c.changes)
      EXPECT_NE(Dump(), before);
    else
      EXPECT_EQ(Dump(), before);
  }
  // Checked after all the cases, so it also shows that the later attempts, TENTATIVE by a request
  // and DECLINED by a stranger, did not replace bob's ACCEPTED.
  EXPECT_EQ(Count("select count(*) from cals_objects_attendees where object_uid = 'm' and "
                  "((attendee = 'bob@example.org' and partstat = 'ACCEPTED') or (attendee = "
                  "'carol@remote.test' and partstat = 'DECLINED'))"),
            2);
  EXPECT_EQ(Count("select count(*) from cals_objects"), 1);
  // Recording an answer that came by mail sends no mail of its own.
  EXPECT_EQ(Mailed(), Items{});
}

}  // namespace
}  // namespace orvo::engines::web::dav::caldav
