/*
 * Runs mailbox removal and folder emptying against real databases through the StoreTest fixture.
 * The first two tests build calendars, grants and delegations around an address, delete it and
 * count what is left, once for a registered address and once for an unknown one. The last test
 * fills a hidden folder with more messages than two full groups and empties it in both modes,
 * checking ids, counters and remaining rows.
 */
#include "internal/plugins/mailstorage/pgsql2/admin/delete.h"

#include <gtest/gtest.h>

#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/cal_calendars.h"
#include "internal/plugins/mailstorage/pgsql2/sql/test_support.h"

namespace orvo::plugins::mailstorage::pgsql2::admin {
namespace {

namespace trace = common::trace;
using sql::testing::StoreTest;

class Delete : public StoreTest {
 protected:
  // Adds a calendar with its owner's access row and gives the id that the store wrote back into
  // cal.
  std::int64_t Calendar(const std::string& owner, const std::string& name) {
    types::Calendar cal;
    cal.Name = name;
    types::CalendarAccess access;
    access.Domain = kDomain;
    access.AccessTo = owner;
    access.IsOwner = true;
    auto err = sql::CalsAddCalendar(ctx, *pools, cal, access);
    EXPECT_FALSE(err) << err.Text();
    return cal.Id;
  }
  // Gives a non-owner access; ASSERT is possible here because the method returns void, unlike in
  // Calendar.
  void Grant(std::int64_t cal, const std::string& to) {
    types::CalendarAccess access;
    access.CalId = cal;
    access.Domain = kDomain;
    access.AccessTo = to;
    auto err = sql::CalsAddCalendarAccess(ctx, *pools, access);
    ASSERT_FALSE(err) << err.Text();
  }
  // The empty prefix selects the main database, where the registry and the grant tables are.
  std::int64_t Count(const std::string& sql) { return One("", sql); }
};

TEST_F(Delete, ARecreatedMailboxStartsFreshAndInheritsNoGrant) {
  const auto ann = Mailbox("ann@example.org");  // second database
  const auto bob = Mailbox("mainbob@example.org");
  Exec(ann, "insert into " + T(ann, "folder") + "(name) values ('Old mail')");
  Calendar("ann@example.org", "Ann's");
  const auto shared = Calendar("mainbob@example.org", "Bob's");
  Grant(shared, "ann@example.org");
  Exec("",
       "insert into shared_folder_access(domain, creator, name, email_access) values "
       "('example.org', 'mainbob@example.org', 'Team', 'ann@example.org'), "
       "('example.org', 'mainbob@example.org', 'Team', 'carl@example.org'); "
       "insert into share_free_time_data(domain, email, token) values "
       "('example.org', 'ann@example.org', 't1')");
  // One delegation goes to the deleted address and one to another, so the count of 1 below shows
  // that only the matching row went.
  Exec(bob, "insert into " + T(bob, "mailbox_shared_access") +
                "(access_to, type) values ('ann@example.org', 'full'), ('carl@example.org', 'ro')");
  // One folder is subtracted for 'Old mail', which leaves the number that a new mailbox starts
  // with.
  const auto folders = One(ann, "select count(*) from " + T(ann, "folder")) - 1;

  ASSERT_FALSE(DeleteMailbox(ctx, *pools, kDomain, "ann@example.org", nullptr));
  EXPECT_EQ(Count("select count(*) from mailboxes where email = 'ann@example.org'"), 0);
  EXPECT_EQ(Count("select count(*) from cals_calendars where name = 'Ann''s'"), 0);
  // Bob's calendar stays, without Ann's grant; the other grants stay.
  EXPECT_EQ(Count("select count(*) from cals_calendars where name = 'Bob''s'"), 1);
  EXPECT_EQ(Count("select count(*) from cals_calendars_access where access_to = 'ann@example.org'"),
            0);
  EXPECT_EQ(Count("select count(*) from shared_folder_access"), 1);
  EXPECT_EQ(Count("select count(*) from share_free_time_data"), 0);
  EXPECT_EQ(One(bob, "select count(*) from " + T(bob, "mailbox_shared_access")), 1);

  // The same address again: a new table set and no grant of the old one.
  Mailbox("ann@example.org");
  // The old prefix still serves, since the same address gives the same prefix.
  EXPECT_EQ(One(ann, "select count(*) from " + T(ann, "folder")), folders);
  EXPECT_EQ(One(ann, "select count(*) from " + T(ann, "folder") + " where name = 'Old mail'"), 0);
  // Owner rows are left out, so a calendar that the new mailbox may own itself does not count as
  // an inherited grant.
  EXPECT_EQ(Count("select count(*) from cals_calendars_access where access_to = 'ann@example.org' "
                  "and not is_owner"),
            0);
}

TEST_F(Delete, AnUnregisteredAddressRemovesNothing) {
  Mailbox("ann@example.org");
  const auto shared = Calendar("mainbob@example.org", "Bob's");
  // The address has a grant but no mailbox, so a removal that began before the registry lookup
  // would show as a missing row.
  Grant(shared, "nobody@example.org");
  auto err = DeleteMailbox(ctx, *pools, kDomain, "nobody@example.org", nullptr);
  EXPECT_TRUE(trace::Is(err, common::dbi::pgpool::ErrNoRows)) << err.Text();
  EXPECT_EQ(Count("select count(*) from cals_calendars_access where access_to = "
                  "'nobody@example.org'"),
            1);
}

TEST_F(Delete, TheRecoveryFolderIsEmptiedInGroupsOfAThousand) {
  const auto ann = Mailbox("ann@example.org");
  // The recovery folder is found by its hide flag rather than by a fixed name.
  const auto recovery = One<std::string>(
      ann, "select name from " + T(ann, "folder") + " where hide order by id limit 1");
  const auto folderId =
      One(ann, "select id from " + T(ann, "folder") + " where name = '" + recovery + "'");
  // Of 2510 messages the last 10 are already marked, which leaves 2500 to handle, in groups of
  // 1000, 1000 and 500. msg_count starts at 2500 so that the zero checked below must come from the
  // recalculation.
  Exec(ann, "insert into " + T(ann, "message") +
                "(folder_id, date, size, uid, num, deleted) select " + std::to_string(folderId) +
                ", 0, 10, g, g, g > 2500 from generate_series(1, 2510) g; update " +
                T(ann, "folder") + " set msg_count = 2500 where id = " + std::to_string(folderId));
  // The first pass marks 2500 messages; the second would delete rows, but finds none unmarked and
  // handles 0.
  for (bool background : {true, false}) {
    auto ids = TruncateFolder(ctx, *pools, kDomain, ann, recovery, background);
    ASSERT_TRUE(ids) << ids.error().Text();
    // Messages already marked are neither counted nor handled again.
    EXPECT_EQ(ids->size(), background ? 2500u : 0u);
    EXPECT_EQ(One(ann, "select msg_count from " + T(ann, "folder") +
                           " where id = " + std::to_string(folderId)),
              0);
  }
  EXPECT_EQ(One(ann, "select count(*) from " + T(ann, "message") + " where not deleted"), 0);
  // Marking keeps the rows, and the deleting pass leaves marked ones alone, so the full 2510
  // remain.
  EXPECT_EQ(One(ann, "select count(*) from " + T(ann, "message")), 2510);

  // Without background mode the rows go at once.
  Exec(ann, "update " + T(ann, "message") + " set deleted = false where uid <= 1500");
  auto ids = TruncateFolder(ctx, *pools, kDomain, ann, recovery, false);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 1500u);
  // 2510 rows less the 1500 unmarked again and deleted leave 1010.
  EXPECT_EQ(One(ann, "select count(*) from " + T(ann, "message")), 1010);
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::admin
