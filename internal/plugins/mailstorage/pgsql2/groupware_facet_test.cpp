/*
 * Runs the calendar and address book part of the mail storage plugin against a real PostgreSQL
 * database. Each test creates rows through plugin calls, then checks the outcome both in the
 * returned values and with raw SQL on the tables. The tests cover access grants, ownership checks,
 * bulk deletes that fail midway, lookups by UID and the defaults created when a mailbox is first
 * opened. Several checks count whole tables, so a test needs them empty when it starts.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/services_fixture.h"
#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace orvo::plugins::mailstorage::pgsql2 {
namespace {

namespace trace = common::trace;
// Passed as the domain in the plugin calls. The last test also spells out 'example.org' in its
// SQL, so the two must change together.
constexpr const char* D = "example.org";

// With page and size left at 0 the delete calls work through the whole list; P("", 1, 2) limits
// them to its first two entries.
types::Pagination P(std::string search = "", std::int64_t page = 0, std::int64_t size = 0) {
  types::Pagination p;
  p.Search = std::move(search);
  p.PageNum = page;
  p.PageSize = size;
  return p;
}

// Adds SQL probes and row builders on top of the storage fixture, which supplies the plugin, the
// context and the database. The probes bypass the plugin, so a wrong write can't be hidden by an
// equally wrong read.
class GroupwareFacet : public StorageServices {
 protected:
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed query
  // the test goes on, and the starting -1 can't be mistaken for a count.
  std::int64_t Number(const std::string& sql) {
    std::int64_t v = -1;
    auto err = common::dbi::pgpool::Query(*MainDb()).QueryRow(ctx, common::dbi::gq::Raw(sql), v);
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    return v;
  }
  std::string Text(const std::string& sql) {
    std::string v;
    auto err = common::dbi::pgpool::Query(*MainDb()).QueryRow(ctx, common::dbi::gq::Raw(sql), v);
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    return v;
  }
  // Number of pool connections currently checked out. Reading 0 after a failed call shows that the
  // error path gave its connection back.
  int Busy() { return MainDb()->Stat().Acquired; }
  // Finds the new id as the highest in the table, which holds only while ids grow and nothing else
  // inserts calendars at the same time.
  std::int64_t Calendar(const std::string& owner, const std::string& name, std::int64_t from = 0) {
    auto err = plugin->AddUserCalendar(ctx, D, owner, name, from, 0, true, "#000000", false);
    EXPECT_FALSE(err) << err.Text();
    return Number("select max(id) from cals_calendars");
  }
  std::int64_t Book(const std::string& owner, const std::string& name) {
    auto err = plugin->AddUserBook(ctx, D, owner, name);
    EXPECT_FALSE(err) << err.Text();
    return Number("select max(id) from books_books");
  }
  // Makes the next delete of a row whose column holds the value fail.
  void Poison(const std::string& table, const std::string& column, const std::string& value) {
    // There is one poison() function for the whole schema, and each call replaces its body. A
    // trigger left on an earlier table would then check the new column, so drop it before
    // poisoning another table. The value is pasted in unescaped and must not contain quotes.
    // Returning old matters: a null from a before-delete trigger would silently skip the row.
    Exec(
        "create or replace function poison() returns trigger language plpgsql as $$ begin if "
        "old." +
        column + " = '" + value +
        "' then raise exception 'poisoned row'; end if; return old; end $$");
    Exec("create trigger poison before delete on " + table +
         " for each row execute function poison()");
  }
};

TEST_F(GroupwareFacet, PersonalGranteesAreStoredAndFoundInAnyCase) {
  EXPECT_TRUE(plugin->SupportsCalsFeatures());
  const auto cal = Calendar("ann@example.org", "work");
  ASSERT_FALSE(plugin->AddCalendarAccess(ctx, D, cal, "  Bob@Example.ORG ", "read", false));
  // The same address once trimmed and lowercased, so this add reports success but changes nothing:
  // the row keeps "read" and stays a personal grant, despite the "all" and true given here.
  ASSERT_FALSE(plugin->AddCalendarAccess(ctx, D, cal, "bob@example.org", "all", true));
  ASSERT_FALSE(plugin->AddCalendarAccess(ctx, D, cal, "Sales Team", "all", true));
  // The "C" collation sorts by byte value, so the capital S of "Sales Team" comes before the small
  // b whatever the database locale. The owner's own row is filtered out.
  EXPECT_EQ(Text(fmt::format("select string_agg(access_to || ':' || permissions || ':' || "
                             "is_group, ',' order by access_to collate \"C\") from "
                             "cals_calendars_access where cal_id = {} and not is_owner",
                             cal)),
            "Sales Team:all:true,bob@example.org:read:false");

  ASSERT_FALSE(plugin->UpdateCalendarAccess(ctx, D, cal, "BOB@example.org", false, "all"));
  // Group names, unlike personal addresses, are matched with their case, so "sales team" does not
  // find "Sales Team".
  EXPECT_TRUE(trace::Is(plugin->UpdateCalendarAccess(ctx, D, cal, "sales team", true, "read"),
                        ErrAccessNotFound));
  auto removed = plugin->DeleteCalendarAccess(ctx, D, cal, " BOB@EXAMPLE.ORG", false, P());
  ASSERT_TRUE(removed) << removed.error().Text();
  // The result lists grantees as stored, not as typed in the request.
  EXPECT_EQ(*removed, std::vector<std::string>{"bob@example.org"});
  removed = plugin->DeleteCalendarAccess(ctx, D, cal, "bob@example.org", false, P());
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->empty());  // nothing was revoked, so nobody is told

  const auto book = Book("ann@example.org", "contacts");
  ASSERT_FALSE(plugin->AddBookAccess(ctx, D, book, " Carl@Example.org", "read", false));
  ASSERT_FALSE(plugin->AddBookAccess(ctx, D, book, "carl@example.org", "all", false));
  ASSERT_FALSE(plugin->AddBookAccess(ctx, D, book, "Big Team", "read", true));
  // The false asks for personal grants, so "Big Team" is not among the results.
  auto grants = plugin->GetBookAccess(ctx, D, book, false, P());
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->Items.size(), 1u);
  EXPECT_EQ(grants->Items[0].AccessTo, "carl@example.org");
  EXPECT_EQ(grants->Items[0].Permissions, "read");
  ASSERT_FALSE(plugin->UpdateBookAccess(ctx, D, book, "CARL@example.org", false, "all"));
  ASSERT_FALSE(plugin->DeleteBookAccess(ctx, D, book, "CARL@EXAMPLE.ORG", false));
  // Revoking a missing book grant is an error, whereas the calendar call above succeeds with an
  // empty list.
  auto err = plugin->DeleteBookAccess(ctx, D, book, "carl@example.org", false);
  EXPECT_TRUE(trace::Is(err, ErrAccessNotFound)) << err.Text();
  EXPECT_TRUE(
      trace::Is(plugin->DeleteBookAccess(ctx, D, book, "big team", true), ErrAccessNotFound));
  ASSERT_FALSE(plugin->DeleteBookAccess(ctx, D, book, "Big Team", true));
}

TEST_F(GroupwareFacet, UpdateAndDeleteByIdActOnlyOnWhatTheUserOwns) {
  const auto cal = Calendar("ann@example.org", "work");
  auto mine = plugin->GetUserCalendar(ctx, D, "ann@example.org", cal);
  // Two levels to check: the outer one says the query worked, the inner one that a calendar was
  // found. For a user who doesn't own it, the call succeeds with nothing inside.
  ASSERT_TRUE(mine && *mine);
  auto theirs = plugin->GetUserCalendar(ctx, D, "bob@example.org", cal);
  ASSERT_TRUE(theirs);
  EXPECT_FALSE(*theirs);
  auto any = plugin->GetCalendar(ctx, D, cal);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->Name, "work");

  // A full copy, so the update carries the real id and differs from the stored row only in its
  // name.
  types::Calendar change = **mine;
  change.Name = "taken";
  EXPECT_TRUE(trace::Is(plugin->UpdateUserCalendar(ctx, D, "bob@example.org", change),
                        ErrCalendarNotFound));
  EXPECT_TRUE(trace::Is(plugin->DeleteUserCalendar(ctx, D, "bob@example.org", cal, P()),
                        ErrCalendarNotFound));
  // Both refused calls must leave the row as it was; the owner then makes the very same change
  // successfully.
  EXPECT_EQ(Text(fmt::format("select name from cals_calendars where id = {}", cal)), "work");
  ASSERT_FALSE(plugin->UpdateUserCalendar(ctx, D, "ann@example.org", change));
  EXPECT_EQ(Text(fmt::format("select name from cals_calendars where id = {}", cal)), "taken");
  ASSERT_FALSE(plugin->UpdateCalendarCtag(ctx, D, cal));
  EXPECT_EQ(Number(fmt::format("select count(*) from cals_calendars where id = {} and updated_at "
                               "> now() - interval '1 minute'",
                               cal)),
            1);
  ASSERT_FALSE(plugin->DeleteUserCalendar(ctx, D, "ann@example.org", cal, P()));
  EXPECT_EQ(Number("select count(*) from cals_calendars"), 0);

  const auto book = Book("ann@example.org", "contacts");
  types::Book b;
  b.Id = book;
  b.Name = "taken";
  EXPECT_TRUE(trace::Is(plugin->UpdateUserBook(ctx, D, "bob@example.org", b), ErrBookNotFound));
  EXPECT_TRUE(
      trace::Is(plugin->DeleteUserBook(ctx, D, "bob@example.org", book, P()), ErrBookNotFound));
  EXPECT_EQ(Text(fmt::format("select name from books_books where id = {}", book)), "contacts");
  auto own = plugin->GetUserBook(ctx, D, "bob@example.org", book);
  ASSERT_TRUE(own);
  EXPECT_FALSE(*own);
  ASSERT_FALSE(plugin->UpdateUserBook(ctx, D, "ann@example.org", b));
  ASSERT_FALSE(plugin->UpdateBookCtag(ctx, D, book));
  own = plugin->GetUserBook(ctx, D, "ann@example.org", book);
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->Name, "taken");
  ASSERT_FALSE(plugin->DeleteUserBook(ctx, D, "ann@example.org", book, P()));
  EXPECT_EQ(Number("select count(*) from books_books"), 0);
}

TEST_F(GroupwareFacet, DeleteLoopsStopAtTheFirstFailureAndKeepWhatWentBefore) {
  for (const char* name : {"c1", "c2", "c3", "poison", "c5"}) Calendar("ann@example.org", name);
  Calendar("bob@example.org", "other");
  // Page 1 of size 2: only the first two of ann's list.
  auto list = plugin->GetUserCalendars(ctx, D, "ann@example.org", P("", 1, 2));
  ASSERT_TRUE(list);
  // Without an id the call deletes the calendars on the given page. Of six rows in total, five of
  // ann's and one of bob's, two go and four remain.
  ASSERT_FALSE(plugin->DeleteUserCalendar(ctx, D, "ann@example.org", std::nullopt, P("", 1, 2)));
  for (const auto& c : list->Items)
    EXPECT_EQ(Number(fmt::format("select count(*) from cals_calendars where id = {}", c.Id)), 0);
  EXPECT_EQ(Number("select count(*) from cals_calendars"), 4);

  Poison("cals_calendars", "name", "poison");
  auto err = plugin->DeleteUserCalendar(ctx, D, "ann@example.org", std::nullopt, P());
  ASSERT_TRUE(err);
  // The text raised inside the trigger must survive into the plugin's error, which shows the
  // failure is the planned one.
  EXPECT_NE(err.Text().find("poisoned row"), std::string::npos) << err.Text();
  EXPECT_EQ(Busy(), 0);
  EXPECT_EQ(Number("select count(*) from cals_calendars where name in ('poison', 'other')"), 2);
  Exec("drop trigger poison on cals_calendars");

  const auto cal = Calendar("ann@example.org", "shared");
  // An empty grantee means all personal grants. A new calendar has only its owner's row, which
  // this call leaves alone, so nothing is reported.
  auto removed = plugin->DeleteCalendarAccess(ctx, D, cal, "", false, P());
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->empty());
  for (const char* to : {"a@example.org", "b@example.org", "poison@example.org", "d@example.org"})
    ASSERT_FALSE(plugin->AddCalendarAccess(ctx, D, cal, to, "read", false));
  ASSERT_FALSE(plugin->AddCalendarAccess(ctx, D, cal, "Team", "read", true));
  // Takes a@ and b@, leaving poison@ and d@ for the failing run below.
  removed = plugin->DeleteCalendarAccess(ctx, D, cal, "", false, P("", 1, 2));
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(removed->size(), 2u);
  Poison("cals_calendars_access", "access_to", "poison@example.org");
  removed = plugin->DeleteCalendarAccess(ctx, D, cal, "", false, P());
  // A failure partway yields an error, not a partial list of revoked grantees.
  ASSERT_FALSE(removed);
  EXPECT_EQ(Busy(), 0);
  Exec("drop trigger poison on cals_calendars_access");
  removed = plugin->DeleteCalendarAccess(ctx, D, cal, "", false, P());
  ASSERT_TRUE(removed);
  // The failing loop stopped at the poisoned grant: the one after it is still there.
  EXPECT_EQ(*removed, (std::vector<std::string>{"poison@example.org", "d@example.org"}));
  // Clearing personal grants has spared both the group and the owner.
  EXPECT_EQ(Text(fmt::format("select string_agg(access_to, ',' order by access_to collate "
                             "\"C\") from cals_calendars_access where cal_id = {}",
                             cal)),
            "Team,ann@example.org");

  for (const char* name : {"b1", "poison", "b3"}) Book("ann@example.org", name);
  Poison("books_books", "name", "poison");
  // Here a returned error is the expected result, since an error object converts to true.
  EXPECT_TRUE(plugin->DeleteUserBook(ctx, D, "ann@example.org", std::nullopt, P()));
  EXPECT_EQ(Busy(), 0);
  EXPECT_EQ(Number("select count(*) from books_books where name = 'poison'"), 1);
}

TEST_F(GroupwareFacet, AttendeesObjectsAndContactsByUid) {
  // The 1 sets the calendar to show events from one week back; the event below starts 30 days ago
  // and so falls outside.
  const auto cal = Calendar("org@example.org", "work", 1);
  types::CalendarObjectWithData o;
  o.CalendarObject.Uid = "old-event";
  o.CalendarObject.CalId = cal;
  o.CalendarObject.Organizer = "org@example.org";
  o.CalendarObject.Start = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
  o.CalendarObject.End = o.CalendarObject.Start;
  o.Data = {'{', '}'};
  o.Attendees.push_back(
      std::make_shared<types::CalendarAttendee>(types::CalendarAttendee{"a@example.org", "X"}));
  ASSERT_FALSE(plugin->AddCalendarObjectData(ctx, D, "org@example.org", o));

  auto at = plugin->GetAttendees(ctx, D, "old-event");
  ASSERT_TRUE(at) << at.error().Text();
  ASSERT_EQ(at->size(), 1u);
  EXPECT_EQ((*at)[0].Partstat, "X");
  // An unknown UID is a normal empty answer, which callers can tell apart from the query failure
  // forced next.
  at = plugin->GetAttendees(ctx, D, "nothing");
  ASSERT_TRUE(at);
  EXPECT_TRUE(at->empty());
  // Renaming the table makes the query fail for real. The name must be restored before the later
  // steps, and the call after that shows the pool still works.
  Exec("alter table cals_objects_attendees rename to cals_objects_attendees_away");
  at = plugin->GetAttendees(ctx, D, "old-event");
  EXPECT_FALSE(at);
  EXPECT_EQ(Busy(), 0);
  Exec("alter table cals_objects_attendees_away rename to cals_objects_attendees");
  EXPECT_TRUE(plugin->GetAttendees(ctx, D, "old-event"));

  // Outside the calendar's one-week window, but deleting by UID finds it.
  types::Calendar windowed;
  windowed.Id = cal;
  windowed.ShowFromNWeeks = 1;
  auto listed = plugin->GetCalendarObjects(ctx, D, windowed, std::nullopt, std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // Deleting an unknown UID counts as success.
  ASSERT_FALSE(plugin->DeleteCalendarObject(ctx, D, cal, "missing"));
  ASSERT_FALSE(plugin->DeleteCalendarObject(ctx, D, cal, "old-event"));
  EXPECT_EQ(Number("select count(*) from cals_objects"), 0);
  // Deleting the event takes its attendee rows with it.
  EXPECT_EQ(Number("select count(*) from cals_objects_attendees"), 0);

  const auto book = Book("ann@example.org", "contacts");
  types::BookObjectWithData card;
  card.BookObject.Uid = "card";
  card.BookObject.BookId = book;
  card.Data = {'{', '}'};
  ASSERT_FALSE(plugin->AddBookObjectData(ctx, D, "ann@example.org", card));
  ASSERT_FALSE(plugin->DeleteBookObject(ctx, D, book, "missing"));
  EXPECT_EQ(Number("select count(*) from books_objects"), 1);
  ASSERT_FALSE(plugin->DeleteBookObject(ctx, D, book, "card"));
  EXPECT_EQ(Number("select count(*) from books_objects"), 0);
}

TEST_F(GroupwareFacet, FirstOpenMakesOneDefaultCalendarAndBook) {
  const std::string addr = "new@example.org";
  std::vector<std::thread> threads;
  // Sized before any thread starts and never resized, so each thread can write to its own element
  // without locking.
  std::vector<orvo::Error> errs(6);
  for (auto& e : errs)
    threads.emplace_back(
        [&] { e = sql::PrepareMailbox(ctx, *plugin->Pools(), D, addr, tools::GetPrefix(addr)); });
  // All joins come before the errors are read, otherwise the reads would race with the writes.
  for (auto& t : threads) t.join();
  for (const auto& e : errs) EXPECT_FALSE(e) << e.Text();
  ASSERT_FALSE(sql::PrepareMailbox(ctx, *plugin->Pools(), D, addr, tools::GetPrefix(addr)));

  auto cals = plugin->GetUserCalendars(ctx, D, addr, P());
  ASSERT_TRUE(cals);
  // Six simultaneous opens and one more afterwards must still leave a single calendar.
  ASSERT_EQ(cals->Items.size(), 1u);
  // Refers into cals, so it must not be used once cals is assigned again below.
  const auto& c = cals->Items[0];
  EXPECT_EQ(c.Name, "Персональный");
  EXPECT_EQ(c.ShowFromNWeeks, 0);
  EXPECT_EQ(c.ShowToNWeeks, 0);
  EXPECT_TRUE(c.AllowFreebusy);
  EXPECT_EQ(c.Color, "");
  EXPECT_FALSE(c.NotifyAllWithAccess);
  auto books = plugin->GetUserBooks(ctx, D, addr, P());
  ASSERT_TRUE(books);
  ASSERT_EQ(books->Items.size(), 1u);
  EXPECT_EQ(books->Items[0].Name, "Персональная");
  // The default calendar also needs its owner grant, and the race must not have duplicated that
  // either.
  EXPECT_EQ(Number("select count(*) from cals_calendars_access where access_to = "
                   "'new@example.org' and is_owner and permissions = 'all' and domain = "
                   "'example.org'"),
            1);

  // A user who renamed the default gets a new one at the next first open.
  Exec("update cals_calendars set name = 'mine' where id = " + std::to_string(c.Id));
  ASSERT_FALSE(sql::PrepareMailbox(ctx, *plugin->Pools(), D, addr, tools::GetPrefix(addr)));
  cals = plugin->GetUserCalendars(ctx, D, addr, P());
  ASSERT_TRUE(cals);
  // The renamed calendar stays and a fresh default joins it: the default is recognised by its
  // name.
  EXPECT_EQ(cals->Total, 2);
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2
