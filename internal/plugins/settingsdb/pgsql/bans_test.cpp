// The ban list and the failed-login counters, against the test run's
// PostgreSQL.
#include <gtest/gtest.h>

#include <thread>

#include "internal/plugins/settingsdb/pgsql/test_plugin.h"

namespace orvo::plugins::settingsdb::pgsql {
namespace {

using common::Context;
using testing::Node;
using testing::Opened;
using testing::OpenFresh;

// A node of its own that runs one clean-up of the ban list with the time to
// live it is given, and says how it went.
class CleanNode : public ::testing::Environment {
 public:
  void SetUp() override {
    testing::RunNodeRole("clean-banned", [](pgsqlSettingsDb& p, const std::string& ttl) {
      auto err =
          p.GetBanList(Context::Background())->CleanExpired(Context::Background(), std::stoll(ttl));
      testing::Answer(err ? err.Text() : "cleaned");
      return 0;
    });
  }
};
[[maybe_unused]] ::testing::Environment* const cleanNode =
    ::testing::AddGlobalTestEnvironment(new CleanNode);

class SettingsDbBans : public ::testing::Test {
 protected:
  void SetUp() override {
    o = OpenFresh(ctx);
    bans = o.plugin->GetBanList(ctx);
    failed = o.plugin->GetFailedAuthList(ctx);
  }
  std::string Count(const std::string& table) {
    return o.Text(ctx, "select count(1)::text from " + table);
  }
  // Bans the addresses one after another, the last the newest.
  void Ban(const std::vector<std::string>& ips) {
    int age = static_cast<int>(ips.size());
    for (const auto& ip : ips) {
      ASSERT_FALSE(bans->BanOrUpdateBanTime(ctx, ip));
      o.Run(ctx, "update banned set banned_at = now() - interval '" + std::to_string(age--) +
                     " seconds' where ip = '" + ip + "'");
    }
  }

  Context ctx = Context::Background();
  Opened o;
  std::shared_ptr<BanList> bans;
  std::shared_ptr<FailedAuthList> failed;
};

TEST_F(SettingsDbBans, CountersGrowPerAddressAndGoWithRemove) {
  auto first = failed->IncreaseCount(ctx, "10.0.0.1");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(*failed->IncreaseCount(ctx, "10.0.0.1"), 2);
  EXPECT_EQ(*failed->IncreaseCount(ctx, "10.0.0.2"), 1);
  EXPECT_EQ(*failed->IncreaseCount(ctx, "10.0.0.1"), 3);
  // Addresses are compared exactly.
  ASSERT_FALSE(failed->Remove(ctx, "10.0.0.01"));
  EXPECT_EQ(Count("failed_auth"), "2");
  ASSERT_FALSE(failed->Remove(ctx, "10.0.0.1"));
  EXPECT_EQ(*failed->IncreaseCount(ctx, "10.0.0.1"), 1);
}

TEST_F(SettingsDbBans, ConcurrentFailuresOfOneAddressAreAllCounted) {
  std::vector<std::jthread> tasks;
  for (int i = 0; i < 8; ++i)
    tasks.emplace_back([&] {
      for (int j = 0; j < 5; ++j) EXPECT_TRUE(failed->IncreaseCount(ctx, "10.9.9.9"));
    });
  tasks.clear();
  EXPECT_EQ(o.Text(ctx, "select attempts::text from failed_auth"), "40");
}

TEST_F(SettingsDbBans, ABanHoldsUntilACleanUpFindsItExpiredAndBanningAgainRenewsIt) {
  ASSERT_FALSE(bans->BanOrUpdateBanTime(ctx, "192.0.2.7"));
  o.Run(ctx, "update banned set banned_at = now() - interval '2 hours'");
  // Expiry is the clean-up's work alone.
  EXPECT_TRUE(*bans->IsBanned(ctx, "192.0.2.7"));
  EXPECT_FALSE(*bans->IsBanned(ctx, "192.0.2.70"));
  ASSERT_FALSE(bans->BanOrUpdateBanTime(ctx, "192.0.2.7"));
  ASSERT_FALSE(bans->CleanExpired(ctx, 3600));
  EXPECT_TRUE(*bans->IsBanned(ctx, "192.0.2.7")) << "a renewed ban starts again";
  ASSERT_FALSE(bans->UnBan(ctx, "192.0.2.7"));
  EXPECT_FALSE(*bans->IsBanned(ctx, "192.0.2.7"));
}

TEST_F(SettingsDbBans, EachListIsCleanedAtMostOnceAMinuteAcrossTheCluster) {
  const std::string bannedState = "security|clean_expired_banned_last_job_time";
  ASSERT_FALSE(bans->BanOrUpdateBanTime(ctx, "192.0.2.1"));
  ASSERT_TRUE(*failed->IncreaseCount(ctx, "192.0.2.1"));
  o.Run(ctx, "update banned set banned_at = now() - interval '2 hours'");
  o.Run(ctx, "update failed_auth set last_attempt_at = now() - interval '2 hours'");

  // A new database has never been cleaned: the first clean-up of each list
  // deletes and records its run; the lists keep their own records.
  ASSERT_FALSE(bans->CleanExpired(ctx, 3600));
  EXPECT_EQ(Count("banned"), "0");
  EXPECT_EQ(Count("failed_auth"), "1");
  EXPECT_EQ(o.Text(ctx, "select name from states"), bannedState);
  ASSERT_FALSE(failed->CleanExpired(ctx, 3600));
  EXPECT_EQ(Count("failed_auth"), "0");
  EXPECT_EQ(Count("states"), "2");

  // Within the minute no node cleans again, not even another process.
  ASSERT_FALSE(bans->BanOrUpdateBanTime(ctx, "192.0.2.2"));
  o.Run(ctx, "update banned set banned_at = now() - interval '2 hours'");
  ASSERT_FALSE(bans->CleanExpired(ctx, 3600));
  {
    Node other("clean-banned", o.cfg.Database, "3600", "SettingsDbLockLease.*");
    ASSERT_TRUE(other.Started());
    EXPECT_EQ(other.ReadLine(), "cleaned");
  }
  EXPECT_EQ(Count("banned"), "1");

  // A minute after the last run the other node cleans, and records it.
  o.Run(ctx,
        "update states set ts = now() - interval '61 seconds' where name = '" + bannedState + "'");
  {
    Node other("clean-banned", o.cfg.Database, "3600", "SettingsDbLockLease.*");
    ASSERT_TRUE(other.Started());
    EXPECT_EQ(other.ReadLine(), "cleaned");
  }
  EXPECT_EQ(Count("banned"), "0");
  EXPECT_EQ(o.Text(ctx,
                   "select (now() - ts < interval '10 seconds')::text from states where "
                   "name = '" +
                       bannedState + "'"),
            "true");
}

TEST_F(SettingsDbBans, AFailedCleanUpIsStampedAndReturnsItsError) {
  o.Run(ctx, "alter table banned rename to banned_away");
  EXPECT_TRUE(bans->CleanExpired(ctx, 3600));
  o.Run(ctx, "alter table banned_away rename to banned");
  EXPECT_EQ(Count("states"), "1");
  // The next try waits for the minute.
  o.Run(ctx, "alter table banned rename to banned_away");
  EXPECT_FALSE(bans->CleanExpired(ctx, 3600));
  o.Run(ctx, "alter table banned_away rename to banned");
}

TEST_F(SettingsDbBans, PagesAreNewestFirstAndTheTotalCountsTheSearch) {
  Ban({"10.0.0.1", "10.0.0.2", "10.0.0.3", "192.168.0.1", "110.0.0.1", "10.0.0.4", "FE80::1"});
  struct Case {
    std::string search;
    int64_t page, size;
    std::vector<std::string> items;
    int64_t total;
  };
  std::vector<Case> cases = {
      {"", 1, 3, {"FE80::1", "10.0.0.4", "110.0.0.1"}, 7},
      {"", 0, 3, {"FE80::1", "10.0.0.4", "110.0.0.1"}, 7},  // page 0 is the first page
      {"", 3, 3, {"10.0.0.1"}, 7},
      {"", 4, 3, {}, 7},
      {"10.0", 1, 2, {"10.0.0.4", "110.0.0.1"}, 5},
      {"10.0", 3, 2, {"10.0.0.1"}, 5},
      {"fe80", 1, 10, {"FE80::1"}, 1},  // any letter case
      {"10.0.0._", 1, 10, {"10.0.0.4", "110.0.0.1", "10.0.0.3", "10.0.0.2", "10.0.0.1"}, 5},
      {"172.", 1, 10, {}, 0},
  };
  for (const auto& c : cases) {
    auto page = bans->GetBannedPage(ctx, c.search, c.page, c.size);
    ASSERT_TRUE(page) << c.search << " " << page.error().Text();
    EXPECT_EQ(page->Items, c.items) << c.search << " page " << c.page;
    EXPECT_EQ(page->Total, c.total) << c.search << " page " << c.page;
  }
  // A negative page gives a negative offset, which the database refuses.
  EXPECT_FALSE(bans->GetBannedPage(ctx, "", -1, 3));
}

TEST_F(SettingsDbBans, LiftingBansThatContainAText) {
  Ban({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "192.168.0.1"});
  // A page of the matches, newest first: the second page of two.
  ASSERT_FALSE(bans->UnBanContains(ctx, "10.0.0", 2, 2));
  EXPECT_EQ(bans->GetBannedPage(ctx, "", 1, 10)->Items,
            (std::vector<std::string>{"192.168.0.1", "10.0.0.4", "10.0.0.3"}));
  ASSERT_FALSE(bans->UnBanContains(ctx, "10.0.0", 0, 2));
  EXPECT_EQ(bans->GetBannedPage(ctx, "", 1, 10)->Items, (std::vector<std::string>{"192.168.0.1"}));
  // Without a text and a page: every ban.
  ASSERT_FALSE(bans->UnBanContains(ctx, "", 0, 0));
  EXPECT_EQ(Count("banned"), "0");
}

TEST(SettingsDbBansClosed, ListsOfAPluginNeverOpenedFail) {
  auto ctx = Context::Background();
  auto p = GetPlugin();
  EXPECT_FALSE(p->GetBanList(ctx)->IsBanned(ctx, "10.0.0.1"));
  EXPECT_TRUE(p->GetFailedAuthList(ctx)->Remove(ctx, "10.0.0.1"));
}

}  // namespace
}  // namespace orvo::plugins::settingsdb::pgsql
