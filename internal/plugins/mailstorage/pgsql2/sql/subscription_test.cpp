/*
 * Runs the subscription functions against real databases, following one folder row through its
 * life and then letting many threads subscribe the same folder. Both tests compare whole lists of
 * names, so a duplicate row would show up as well as a missing one.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/subscription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/test_support.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {
namespace {

using Names = std::vector<std::string>;

class Subscriptions : public testing::StoreTest {
 protected:
  // Subscribed promises no order, so the names are sorted before they are compared.
  Names Sorted(const std::string& p) {
    auto n = Subscribed(ctx, *pools, kDomain, p);
    EXPECT_TRUE(n) << n.error().Text();
    std::sort(n->begin(), n->end());
    return *n;
  }
};

TEST_F(Subscriptions, FollowTheFolderRow) {
  const std::string p = Mailbox("main1@example.org");
  ASSERT_FALSE(AddFolder(ctx, *pools, kDomain, p, "A", false));
  ASSERT_FALSE(Subscribe(ctx, *pools, kDomain, p, "A"));
  ASSERT_FALSE(Subscribe(ctx, *pools, kDomain, p, "A"));
  ASSERT_FALSE(Subscribe(ctx, *pools, kDomain, p, "Missing"));
  EXPECT_EQ(Sorted(p), Names{"A"});
  // The subscription is not touched here; the new name must show through the folder id alone.
  ASSERT_FALSE(RenameFolder(ctx, *pools, kDomain, p, "A", "B"));
  EXPECT_EQ(Sorted(p), Names{"B"});
  ASSERT_FALSE(Unsubscribe(ctx, *pools, kDomain, p, "Missing"));
  ASSERT_FALSE(DeleteFolder(ctx, *pools, kDomain, p, "B"));
  EXPECT_EQ(Sorted(p), Names{});
}

TEST_F(Subscriptions, ManySessionsSubscribingOneFolderAtOnce) {
  const std::string p = Mailbox("other2@example.org");
  for (int round = 0; round < 5; ++round) {
    const std::string name = "F" + std::to_string(round);
    ASSERT_FALSE(AddFolder(ctx, *pools, kDomain, p, name, false));
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start and each thread writes its own slot,
    // so no lock is needed. The slots are read only after the joins.
    std::vector<orvo::Error> errs(8);
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] { errs[i] = Subscribe(ctx, *pools, kDomain, p, name); });
    for (auto& t : threads) t.join();
    for (const auto& e : errs) EXPECT_FALSE(e) << e.Text();
  }
  EXPECT_EQ(Sorted(p), (Names{"F0", "F1", "F2", "F3", "F4"}));
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::sql
