// Named lists, DKIM keys and CIDR access switches, against the test run's
// PostgreSQL.
#include <gtest/gtest.h>

#include "internal/plugins/settingsdb/pgsql/test_plugin.h"

namespace orvo::plugins::settingsdb::pgsql {
namespace {

using common::Context;
using testing::Opened;
using testing::OpenFresh;
using Items = std::vector<std::string>;

// The methods under test are called on o.plugin. o.Run changes rows behind its back, mostly to age
// a time stamp, and o.Text reads columns that the plugin does not return.
class SettingsDbRows : public ::testing::Test {
 protected:
  void SetUp() override { o = OpenFresh(ctx); }
  Context ctx = Context::Background();
  Opened o;
};

TEST_F(SettingsDbRows, ListItemsAreKeptOnceWithTheirFirstListingTime) {
  auto& p = *o.plugin;
  ASSERT_FALSE(p.PutItemToList(ctx, "smtp_whitelist|ip", "10.0.0.1"));
  // The stamp is set back to 2020 so that a second put which wrote the current time would show.
  o.Run(ctx, "update lists set listed_at = '2020-01-02T03:04:05Z'");
  ASSERT_FALSE(p.PutItemToList(ctx, "smtp_whitelist|ip", "10.0.0.1"));
  auto at = p.GetItemListedAt(ctx, "smtp_whitelist|ip", "10.0.0.1");
  // Two levels are checked: the Result for a failed query, then the optional inside it for an item
  // that is not listed.
  ASSERT_TRUE(at && *at) << (at ? "none" : at.error().Text());
  // 1577934245 is 2020-01-02T03:04:05Z in seconds since the epoch, the time written by the update
  // above.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(**at), 1577934245);

  // Lists are apart, and items are compared exactly.
  EXPECT_TRUE(*p.ListContainsItem(ctx, "smtp_whitelist|ip", "10.0.0.1"));
  EXPECT_FALSE(*p.ListContainsItem(ctx, "smtp_blacklist|ip", "10.0.0.1"));
  ASSERT_FALSE(p.PutItemToList(ctx, "smtp_whitelist|sender", "Boss@Example.org"));
  EXPECT_FALSE(*p.ListContainsItem(ctx, "smtp_whitelist|sender", "boss@example.org"));

  auto none = p.GetItemListedAt(ctx, "smtp_whitelist|ip", "10.0.0.2");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);

  // A whole second comes back from the database without rounding, so the times can be compared for
  // equality. Unlike a second put, a refresh does replace the stored time.
  auto later = std::chrono::system_clock::from_time_t(1700000000);
  ASSERT_FALSE(p.RefreshListItemListedAt(ctx, "smtp_whitelist|ip", "10.0.0.1", later));
  EXPECT_EQ(**p.GetItemListedAt(ctx, "smtp_whitelist|ip", "10.0.0.1"), later);
  // Refreshing an item not in the list adds nothing.
  ASSERT_FALSE(p.RefreshListItemListedAt(ctx, "smtp_whitelist|ip", "10.0.0.9", later));
  EXPECT_FALSE(*p.ListContainsItem(ctx, "smtp_whitelist|ip", "10.0.0.9"));

  // An empty vector deletes nothing; it does not stand for the whole list. The next call names the
  // item on another list, and the check after both shows that the entry survived.
  ASSERT_FALSE(p.DeleteItemFromList(ctx, "smtp_whitelist|ip", {}));
  ASSERT_FALSE(p.DeleteItemFromList(ctx, "smtp_whitelist|sender", {"10.0.0.1"}));
  EXPECT_TRUE(*p.ListContainsItem(ctx, "smtp_whitelist|ip", "10.0.0.1"));
  // An unknown item in the batch is ignored and does not keep the others from being deleted.
  ASSERT_FALSE(p.DeleteItemFromList(ctx, "smtp_whitelist|ip", {"10.0.0.1", "not there"}));
  EXPECT_FALSE(*p.ListContainsItem(ctx, "smtp_whitelist|ip", "10.0.0.1"));
}

TEST_F(SettingsDbRows, ListPagesAndTheirTotalsFollowTheSearch) {
  auto& p = *o.plugin;
  // The numbers are padded to two digits so that text order equals number order, which the
  // expected pages rely on.
  for (int i = 1; i <= 15; ++i) ASSERT_FALSE(p.PutItemToList(ctx, "l", fmt::format("a{:02}", i)));
  for (auto ip : {"10.0.0.1", "110.0.0.1", "10.1.0.1"})
    ASSERT_FALSE(p.PutItemToList(ctx, "ip", ip));
  // A query that forgot to filter by list would count this second a01 and give a total of 16 for
  // "l".
  ASSERT_FALSE(p.PutItemToList(ctx, "other", "a01"));

  struct Case {
    std::string list;
    std::optional<std::string> search;
    std::optional<uint64_t> page, size;
    Items items;  // empty: every item of the list, in any order
    // The total covers every match of the search, whatever the page; count is the number of items
    // on the returned page.
    int64_t total;
    size_t count;
  };
  // Page 2 of size 10 skips (2 - 1) * 10 = 10 items, which leaves a11 to a15.
  Items last = {"a11", "a12", "a13", "a14", "a15"};
  std::vector<Case> cases = {
      {"l", std::nullopt, 2, 10, last, 15, 5},
      {"l", "", 1, 3, {"a01", "a02", "a03"}, 15, 3},
      {"l", std::nullopt, 0, 10, {}, 15, 15},
      {"l", std::nullopt, 2, 0, {}, 15, 15},
      {"l", std::nullopt, std::nullopt, 10, {}, 15, 15},
      {"l", std::nullopt, 3, std::nullopt, {}, 15, 15},
      {"l", "A1", 1, 2, {"a10", "a11"}, 6, 2},  // any letter case
      {"l", "1", 2, 5, {"a14", "a15"}, 7, 2},
      {"l", "a_5", 1, 10, {"a05", "a15"}, 2, 2},  // "_" stands for any one character
      {"ip", "10.0", 1, 10, {"10.0.0.1", "110.0.0.1"}, 2, 2},
      {"l", "zz", 1, 10, {}, 0, 0},
      {"none", std::nullopt, std::nullopt, std::nullopt, {}, 0, 0},
  };
  for (const auto& c : cases) {
    auto got = p.GetListItems(ctx, c.list, c.search, c.page, c.size);
    ASSERT_TRUE(got) << got.error().Text();
    std::string what = c.list + " " + c.search.value_or("(none)");
    EXPECT_EQ(got->Total, c.total) << what;
    EXPECT_EQ(got->Items.size(), c.count) << what;
    if (!c.items.empty()) {
      EXPECT_EQ(got->Items, c.items) << what;
    }
  }
}

TEST_F(SettingsDbRows, DkimKeysPerDomain) {
  auto& p = *o.plugin;
  // A domain without a key is no error: both fields come back empty.
  auto none = p.GetDkimKeySelector(ctx, "example.org");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->Key, "");
  EXPECT_EQ(none->Selector, "");

  ASSERT_FALSE(p.SetDkimKeySelector(ctx, "example.org", "key one", "s1"));
  // Ageing created_at shows that the second set updates the row in place. A delete followed by an
  // insert would give it the current year instead of 2020.
  o.Run(ctx, "update dkim set created_at = '2020-01-01T00:00:00Z'");
  ASSERT_FALSE(p.SetDkimKeySelector(ctx, "example.org", "key two", "s2"));
  auto got = p.GetDkimKeySelector(ctx, "example.org");
  EXPECT_EQ(got->Key, "key two");
  EXPECT_EQ(got->Selector, "s2");
  EXPECT_EQ(o.Text(ctx, "select extract(year from created_at)::text from dkim"), "2020");
  // Domains are compared exactly.
  EXPECT_EQ(p.GetDkimKeySelector(ctx, "Example.org")->Key, "");

  ASSERT_FALSE(p.DeleteDkimKeySelector(ctx, "example.org"));
  // Deleting a domain that has no row any more succeeds as well.
  ASSERT_FALSE(p.DeleteDkimKeySelector(ctx, "example.org"));
  EXPECT_EQ(p.GetDkimKeySelector(ctx, "example.org")->Key, "");
}

TEST_F(SettingsDbRows, CidrAccessSwitchesPerDomain) {
  auto& p = *o.plugin;
  // A domain that has never been switched reads as off.
  EXPECT_FALSE(*p.GetEnabledCidrAccess(ctx, "example.org"));
  ASSERT_FALSE(p.SetEnabledCidrAccess(ctx, "example.org", true));
  EXPECT_TRUE(*p.GetEnabledCidrAccess(ctx, "example.org"));
  // Here the stamp has to move: after the switch, updated_at must lie within a minute of the
  // database's own clock.
  o.Run(ctx, "update cidr_access set updated_at = '2020-01-01T00:00:00Z'");
  // Off is a row of its own, with the time of the change.
  ASSERT_FALSE(p.SetEnabledCidrAccess(ctx, "example.org", false));
  EXPECT_FALSE(*p.GetEnabledCidrAccess(ctx, "example.org"));
  EXPECT_EQ(o.Text(ctx,
                   "select (enabled::text || ' ' || (now() - updated_at < interval '1 "
                   "minute')::text) from cidr_access"),
            "false true");
  // Switched on again first, so that the false read after the delete can only mean that the row is
  // gone.
  ASSERT_FALSE(p.SetEnabledCidrAccess(ctx, "example.org", true));
  ASSERT_FALSE(p.DeleteEnabledCidrAccess(ctx, "example.org"));
  EXPECT_FALSE(*p.GetEnabledCidrAccess(ctx, "example.org"));
}

TEST_F(SettingsDbRows, AMoveBetweenListsIsOneChange) {
  auto& p = *o.plugin;
  ASSERT_FALSE(p.PutItemToList(ctx, "smtp_whitelist|ip", "10.0.0.1"));
  ASSERT_FALSE(p.MoveItemToList(ctx, "smtp_whitelist|ip", "smtp_blacklist|ip", "10.0.0.1"));
  EXPECT_FALSE(*p.ListContainsItem(ctx, "smtp_whitelist|ip", "10.0.0.1"));
  EXPECT_TRUE(*p.ListContainsItem(ctx, "smtp_blacklist|ip", "10.0.0.1"));
  // Already there: it stays once; not on the first list: no error.
  ASSERT_FALSE(p.MoveItemToList(ctx, "smtp_whitelist|ip", "smtp_blacklist|ip", "10.0.0.1"));
  // Counts over both lists, so a duplicate on either of them would show.
  EXPECT_EQ(o.Text(ctx, "select count(*)::text from lists where item = '10.0.0.1'"), "1");

  // The second step fails: the first is undone, the entry stays where it was
  // instead of being on neither list.
  ASSERT_FALSE(p.PutItemToList(ctx, "smtp_whitelist|ip", "10.9.9.9"));
  // The constraint refuses just this item on the target list, so removing it from the first list
  // still works and only the insert fails. With "not valid" the rows already present are not
  // checked, but new ones are.
  o.Run(ctx,
        "alter table lists add constraint refuse_one check (list <> 'smtp_blacklist|ip' or "
        "item <> '10.9.9.9') not valid");
  // True means that an error came back: the caller learns that the move failed.
  EXPECT_TRUE(p.MoveItemToList(ctx, "smtp_whitelist|ip", "smtp_blacklist|ip", "10.9.9.9"));
  o.Run(ctx, "alter table lists drop constraint refuse_one");
  EXPECT_TRUE(*p.ListContainsItem(ctx, "smtp_whitelist|ip", "10.9.9.9"));
  EXPECT_FALSE(*p.ListContainsItem(ctx, "smtp_blacklist|ip", "10.9.9.9"));
}

}  // namespace
}  // namespace orvo::plugins::settingsdb::pgsql
