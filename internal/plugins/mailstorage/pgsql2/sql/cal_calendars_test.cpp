/*
 * Checks the calendar statements by changing data through them and reading it back, partly through
 * the same functions and partly through plain SQL. Small builders make calendars and grants, and
 * the fixture stores them and returns ids for the later steps. The tests cover a user's own list
 * with paging and search, the rollback of a failed creation, updates and deletion, the life of a
 * grant, and the merged list of shared calendars. Within a test the steps build on each other, so
 * counts change if one is added or moved.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/cal_calendars.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/groupware_test_support.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {
namespace {

namespace pgpool = common::dbi::pgpool;
namespace trace = common::trace;
using testing::GroupwareTest;
using testing::P;

// The domain must be the one kDomain names, since grants stored with it are read back under
// kDomain. The permission can stay empty for a deletion, which just has to find the row.
types::CalendarAccess Acc(std::int64_t calId, std::string to, std::string perm = "",
                          bool group = false) {
  types::CalendarAccess a;
  a.CalId = calId;
  a.Domain = "example.org";
  a.AccessTo = std::move(to);
  a.Permissions = std::move(perm);
  a.IsGroup = group;
  return a;
}
// The defaults allow a test to set just the one value it wants the table to accept or refuse.
types::Calendar Cal(std::string name, std::int64_t from = 0, std::string color = "") {
  types::Calendar c;
  c.Name = std::move(name);
  c.ShowFromNWeeks = from;
  c.Color = std::move(color);
  return c;
}

class CalendarsSql : public GroupwareTest {
 protected:
  // The grant starts with calendar id 0 and receives the new one together with the calendar, which
  // the comparison checks. Colour and the free/busy flag get non-default values so that reading
  // them back proves something.
  std::int64_t Add(const std::string& owner, const std::string& name, std::int64_t from = 0) {
    types::Calendar cal = Cal(name, from, "#112233");
    cal.AllowFreebusy = true;
    types::CalendarAccess own = Acc(0, owner, "all");
    own.IsOwner = true;
    auto err = CalsAddCalendar(ctx, *pools, cal, own);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(cal.Id, own.CalId);
    return cal.Id;
  }
  // A skipped duplicate passes as success, so tests of repeated grants have to look at the stored
  // rows afterwards.
  void Grant(std::int64_t id, const std::string& to, const std::string& perm, bool group) {
    auto err = CalsAddCalendarAccess(ctx, *pools, Acc(id, to, perm, group));
    ASSERT_FALSE(err) << err.Text();
  }
  // A failed call is reported and then replaced by an empty page, so that the calling test can go
  // on without touching a missing value.
  Page<types::SharedCalendar> Shared(const std::string& user, std::vector<std::string> groups,
                                     std::int64_t calId = 0, types::Pagination pagi = P("")) {
    auto page = CalsGetSharedCalendars(ctx, *pools, kDomain, user, groups, calId, pagi);
    EXPECT_TRUE(page) << page.error().Text();
    return page ? *page : Page<types::SharedCalendar>{};
  }
};

TEST_F(CalendarsSql, OwnedCalendarsArePagedSearchedAndCounted) {
  // Two-digit names make the search counts predictable: "CAL 1" matches 10 to 19, which is 10
  // calendars, and "cal _5" matches 05, 15 and 25.
  for (int i = 1; i <= 25; ++i) Add("ann@example.org", fmt::format("cal {:02}", i));
  const std::int64_t other = Add("bob@example.org", "cal 99");
  // With bob's calendar there are 26 owner rows, one for each calendar added. His must not show up
  // in ann's totals of 25.
  EXPECT_EQ(Count("select count(*) from cals_calendars_access where is_owner and permissions = "
                  "'all' and not is_group"),
            26);

  struct Case {
    types::Pagination pagi;
    std::size_t rows;
    std::int64_t total;
  } cases[] = {
      {P(""), 25, 25},                               // page 0: every row
      {P("", 2, 10), 10, 25},                        // rows 11 to 20
      {P("", 4, 10), 0, 25},                         // past the end: still every match counted
      {P("", 1, 0), 0, 25},   {P("CAL 1"), 10, 10},  // without regard to case
      {P("nothing"), 0, 0},   {P("cal _5"), 3, 3},   // "_" stands for any one character
      {P("%"), 25, 25},
  };
  for (const auto& c : cases) {
    auto page = CalsGetUserCalendars(ctx, *pools, kDomain, "ann@example.org", 0, c.pagi);
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(page->Items.size(), c.rows) << c.pagi.Search << " " << c.pagi.PageNum;
    EXPECT_EQ(page->Total, c.total) << c.pagi.Search << " " << c.pagi.PageNum;
  }

  // A row from the middle of the list checks that the columns land in the right fields.
  auto page = CalsGetUserCalendars(ctx, *pools, kDomain, "ann@example.org", 0, P("", 2, 10));
  ASSERT_TRUE(page);
  const auto& c = page->Items.front();
  EXPECT_EQ(c.Color, "#112233");
  EXPECT_TRUE(c.AllowFreebusy);
  EXPECT_EQ(c.UpdatedAt, types::Time{});  // not read by this list

  // Another owner's calendar is not among ann's.
  page = CalsGetUserCalendars(ctx, *pools, kDomain, "ann@example.org", other, P(""));
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->Items.empty());
  // The same id asked for by its owner is found, so the empty page before came from the ownership
  // test and not from a wrong id.
  page = CalsGetUserCalendars(ctx, *pools, kDomain, "bob@example.org", other, P(""));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].Name, "cal 99");

  // The name is looked up per owner: bob has "cal 99", and ann does not, although it exists in the
  // same domain.
  auto exists = CalsUserCalendarExist(ctx, *pools, kDomain, "bob@example.org", "cal 99");
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  exists = CalsUserCalendarExist(ctx, *pools, kDomain, "ann@example.org", "cal 99");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
}

TEST_F(CalendarsSql, AddThatFailsOnTheOwnerRowLeavesNothing) {
  // The calendar itself is valid and is inserted first; the 300-character grantee then fails on
  // the owner row. The insert before it must be undone with it.
  types::Calendar cal = Cal("broken");
  types::CalendarAccess own = Acc(0, std::string(300, 'a'), "all");
  own.IsOwner = true;
  auto err = CalsAddCalendar(ctx, *pools, cal, own);
  ASSERT_TRUE(err);
  // 22001 is PostgreSQL's code for a text too long for its column, which shows that the failure
  // came from the grantee and not from something earlier.
  EXPECT_NE(err.Text().find("22001"), std::string::npos) << err.Text();
  // The id handed out by the undone insert must not reach the caller.
  EXPECT_EQ(cal.Id, 0);
  EXPECT_EQ(Count("select count(*) from cals_calendars"), 0);
  EXPECT_EQ(Busy(), 0);

  // Values the table refuses come back as the database's error.
  types::Calendar wide = Cal("wide", 40000);
  // The grantee is made valid again, so the next two failures can come just from the calendar's
  // own values.
  own.AccessTo = "ann@example.org";
  EXPECT_TRUE(CalsAddCalendar(ctx, *pools, wide, own));
  // This colour has eight characters, one more than the "#112233" that the table accepts
  // elsewhere.
  types::Calendar colour = Cal("colour", 0, "#1234567");
  EXPECT_TRUE(CalsAddCalendar(ctx, *pools, colour, own));
  EXPECT_EQ(Count("select count(*) from cals_calendars"), 0);
  EXPECT_EQ(Busy(), 0);
}

TEST_F(CalendarsSql, ChangesTagAndDeletion) {
  const auto id = Add("ann@example.org", "work");
  Grant(id, "bob@example.org", "read", false);
  auto got = CalsGetCalendar(ctx, *pools, kDomain, id);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Name, "work");

  // Changes a calendar that was read before, because the update writes all its settings and would
  // reset those left unset.
  got->Name = "office";
  got->ShowToNWeeks = 3;
  got->NotifyAllWithAccess = true;
  // An empty colour is a value of its own and must replace the old one, not be taken as
  // "unchanged".
  got->Color = "";
  ASSERT_FALSE(CalsUpdateCalendar(ctx, *pools, kDomain, *got));
  auto again = CalsGetCalendar(ctx, *pools, kDomain, id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Name, "office");
  EXPECT_EQ(again->ShowToNWeeks, 3);
  EXPECT_TRUE(again->NotifyAllWithAccess);
  EXPECT_EQ(again->Color, "");

  // Whole seconds, so the time can be compared exactly both as an epoch number and as a time
  // point.
  const auto tag = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  types::Calendar stamp;
  stamp.Id = id;
  stamp.UpdatedAt = tag;
  ASSERT_FALSE(CalsUpdateCalendarUpdatedAt(ctx, *pools, kDomain, stamp));
  EXPECT_EQ(Count(fmt::format("select extract(epoch from updated_at)::bigint from cals_calendars "
                              "where id = {}",
                              id)),
            1700000000);
  // Reading a single calendar does not fetch the change tag, so bob's shared list is used to see
  // it.
  ASSERT_EQ(Shared("bob@example.org", {}).Items.size(), 1u);
  EXPECT_EQ(Shared("bob@example.org", {}).Items[0].Calendar.UpdatedAt, tag);

  ASSERT_FALSE(CalsDeleteCalendar(ctx, *pools, kDomain, id));
  auto gone = CalsGetCalendar(ctx, *pools, kDomain, id);
  ASSERT_FALSE(gone);
  // The error has been wrapped on its way up and must still be recognised as the no-rows one, with
  // the original text at its start, which is 21 characters long.
  EXPECT_TRUE(trace::Is(gone.error(), pgpool::ErrNoRows));
  EXPECT_EQ(gone.error().Text().substr(0, 21), "no rows in result set");
  // Both the owner row and bob's grant must go with the calendar, and so neither of them may still
  // find it in the shared list.
  EXPECT_EQ(Count("select count(*) from cals_calendars_access"), 0);
  EXPECT_TRUE(Shared("bob@example.org", {}).Items.empty());
  EXPECT_TRUE(Shared("ann@example.org", {}).Items.empty());
}

TEST_F(CalendarsSql, GrantsAreAddedOnceListedChangedAndRemoved) {
  // Of the five grants below two are skipped, which leaves four rows: ann as owner, bob, the group
  // and carl.
  const auto id = Add("ann@example.org", "work");
  Grant(id, "bob@example.org", "read", false);
  Grant(id, "bob@example.org", "all", true);    // same grantee, other kind: skipped
  Grant(id, "ann@example.org", "read", false);  // the owner row stays as it is
  Grant(id, "Sales Team", "all", true);
  Grant(id, "carl@example.org", "all", false);

  // Bob and carl are counted; the owner row is left out because withOwner is false.
  auto personal = CalsGetCalendarAccess(ctx, *pools, kDomain, id, false, false, P(""));
  ASSERT_TRUE(personal) << personal.error().Text();
  EXPECT_EQ(personal->Total, 2);
  for (const auto& a : personal->Items) EXPECT_FALSE(a.IsOwner);
  // "BO" finds bob without regard to case. He still has "read", so the later grant of "all" did
  // not overwrite the first.
  auto bob = CalsGetCalendarAccess(ctx, *pools, kDomain, id, false, true, P("BO"));
  ASSERT_TRUE(bob);
  ASSERT_EQ(bob->Items.size(), 1u);
  EXPECT_EQ(bob->Items[0].Permissions, "read");
  auto withOwner = CalsGetCalendarAccess(ctx, *pools, kDomain, id, false, true, P(""));
  ASSERT_TRUE(withOwner);
  EXPECT_EQ(withOwner->Total, 3);
  auto groups = CalsGetCalendarAccess(ctx, *pools, kDomain, id, true, false, P(""));
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->Items.size(), 1u);
  EXPECT_EQ(groups->Items[0].AccessTo, "Sales Team");
  // The "read" granted to ann afterwards must neither replace nor weaken her owner row.
  EXPECT_EQ(Count("select count(*) from cals_calendars_access where access_to = "
                  "'ann@example.org' and is_owner and permissions = 'all'"),
            1);

  auto n = CalsUpdateCalendarAccess(ctx, *pools, Acc(id, "bob@example.org", "all"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  // Bob's row is a personal one, and the kind is part of what identifies a grant.
  n = CalsUpdateCalendarAccess(ctx, *pools, Acc(id, "bob@example.org", "read", true));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);  // no group grant of that name: nothing, no error
  n = CalsDeleteCalendarAccess(ctx, *pools, Acc(id, "carl@example.org"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  n = CalsDeleteCalendarAccess(ctx, *pools, Acc(id, "carl@example.org"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  // The "C" collation sorts by bytes, putting the capital S before the small letters on any server
  // locale. Bob now has "all" from the update, and carl is gone.
  EXPECT_EQ(
      Text(fmt::format("select string_agg(access_to || ':' || permissions, ',' order by "
                       "access_to collate \"C\") from cals_calendars_access where cal_id = {}",
                       id)),
      "Sales Team:all,ann@example.org:all,bob@example.org:all");
}

TEST_F(CalendarsSql, SharedListKeepsTheStrongestPermissionAndTheOwnerState) {
  Register("ann@example.org");
  Register("dan@example.org");
  Run("update mailboxes set archived = true where email = 'dan@example.org'");
  const auto own = Add("bob@example.org", "bob's");  // bob has no mailbox row here
  // Registered after his calendar was added: his status still comes out empty, so it is worked out
  // when the list is read, not stored with the calendar.
  Register("bob@example.org");
  const auto both = Add("ann@example.org", "ann's");
  Grant(both, "bob@example.org", "read", false);
  Grant(both, "Team", "all", true);
  // Bob reaches this one just through groups, and through two of them, so it would appear twice if
  // the grants were not merged.
  const auto groupsOnly = Add("dan@example.org", "dan's");
  Grant(groupsOnly, "Team", "read", true);
  Grant(groupsOnly, "Board", "read", true);
  const auto admin = Add("admin", "company");
  Grant(admin, "bob@example.org", "read", false);
  // Granted to nobody, it must stay out of the list.
  const auto foreign = Add("eve@example.org", "not shared");

  auto page = Shared("  Bob@Example.ORG ", {"Team", "Board"});
  // The four are bob's own calendar, ann's, dan's and the admin's; the map filled next shows that
  // no id is repeated.
  ASSERT_EQ(page.Total, 4);
  std::map<std::int64_t, types::SharedCalendar> byId;
  for (const auto& s : page.Items) byId[s.Calendar.Id] = s;
  ASSERT_EQ(byId.size(), 4u);
  EXPECT_FALSE(byId.contains(foreign));
  EXPECT_EQ(byId[own].Permissions, "all");
  EXPECT_EQ(byId[own].Owner, "bob@example.org");
  EXPECT_EQ(byId[own].OwnerStatus, "");
  EXPECT_EQ(byId[both].Permissions, "all");  // read personally, all through the group
  EXPECT_EQ(byId[both].Owner, "ann@example.org");
  EXPECT_EQ(byId[groupsOnly].Permissions, "read");
  EXPECT_EQ(byId[groupsOnly].OwnerStatus, "archived");
  EXPECT_EQ(byId[admin].OwnerStatus, "deleted");  // no mailbox of that name
  EXPECT_EQ(byId[admin].Calendar.Name, "company");
  EXPECT_EQ(byId[admin].Calendar.Color, "#112233");

  // Group names are compared as stored.
  EXPECT_EQ(Shared("bob@example.org", {"team"}).Total, 3);
  // One calendar, a search, paging: placeholders numbered after the groups.
  page = Shared("bob@example.org", {"Team", "Board"}, both, P("ANN"));
  // The calendar filter and the upper-case search both have to hold; "ANN" matches "ann's".
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Items[0].Calendar.Id, both);
  // "'s" matches bob's, ann's and dan's but not "company", so the total is 3 while the page holds
  // just 2. The quote must also pass as plain text.
  page = Shared("bob@example.org", {"Team", "Board"}, 0, P("'s", 1, 2));
  EXPECT_EQ(page.Items.size(), 2u);
  EXPECT_EQ(page.Total, 3);
  // A user without grants or groups gets an empty page, not an error; the empty group list must
  // still give a valid query.
  EXPECT_TRUE(Shared("nobody@example.org", {}).Items.empty());
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::sql
