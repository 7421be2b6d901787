#include "internal/common/ttlcache/ttlcache.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/common/context_testing.h"

namespace orvo::common::ttlcache {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand, for the read-side expiry rules.
struct FakeClock {
  Clock::time_point t = Clock::now();
  Options With(Options o) {
    o.Now = [this] { return t; };
    return o;
  }
};

TEST(TTLCache, ReadsFollowEachEntrysLifetime) {
  struct Case {
    const char* name;
    Options opt;
    Clock::duration ttl;
    bool aliveLater;  // read at 4 s, then at 8 s and 12 s
  } cases[] = {
      {"lifetime ends", {.TTL = 1h, .DisableTouchOnHit = true, .Now = {}}, 7s, false},
      {"reads extend it", {.TTL = 1h, .DisableTouchOnHit = false, .Now = {}}, 6s, true},
      {"reads leave it alone", {.TTL = {}, .DisableTouchOnHit = true, .Now = {}}, 6s, false},
      {"zero lifetime never ends", {.TTL = {}, .DisableTouchOnHit = true, .Now = {}}, 0s, true},
      {"the default lifetime applies",
       {.TTL = 7s, .DisableTouchOnHit = true, .Now = {}},
       DefaultTTL,
       false},
  };
  for (auto& c : cases) {
    FakeClock clk;
    Cache<std::string, int> cache(clk.With(c.opt));
    cache.Set("k", 7, c.ttl);
    clk.t += 4s;
    EXPECT_EQ(cache.Get("k"), 7) << c.name;
    for (int i = 0; i < 2; i++) {
      clk.t += 4s;
      EXPECT_EQ(cache.Has("k"), c.aliveLater) << c.name;
      EXPECT_EQ(cache.Get("k").has_value(), c.aliveLater) << c.name;
    }
  }
}

TEST(TTLCache, LoopEvictsExpiredEntriesAndStops) {
  Cache<std::string, std::string> cache({.TTL = {}, .DisableTouchOnHit = true, .Now = {}});
  std::promise<std::pair<EvictionReason, std::string>> evicted;
  cache.OnEviction([&](EvictionReason r, const std::string& k, const std::string&) {
    if (k == "b") evicted.set_value({r, k});
  });
  std::thread loop([&] { cache.Start(); });

  // "a" is stored for a moment and then again for an hour: its first expiry,
  // which comes before that of "b", must not remove the new entry.
  cache.Set("a", "first", 50ms);
  cache.Set("a", "second", 1h);
  cache.Set("b", "x", 100ms);
  cache.Set("forever", "y");
  auto f = evicted.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get().first, EvictionReason::Expired);
  EXPECT_EQ(cache.Get("a"), "second");
  EXPECT_EQ(cache.Get("forever"), "y");
  EXPECT_EQ(cache.Len(), 2u);

  cache.Stop();
  loop.join();  // returns once stopped
}

TEST(TTLCache, StopBeforeStartEndsTheLoopAtOnce) {
  auto cache = std::make_shared<Cache<int, int>>();
  cache->Stop();
  EXPECT_TRUE(orvo::common::testing::ReturnsWithin(10s, [cache] { cache->Start(); }))
      << "a stopped cache started its loop again";
}

// Many caches share one sweeper: each is swept when its own entries expire,
// an earlier expiry set later is not missed, and a cache taken back is no
// longer swept.
TEST(TTLCache, TheSharedSweeperEvictsForEveryCacheUntilTakenBack) {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> keys;
  } seen;
  auto watch = [&](Cache<std::string, int>& c) {
    c.OnEviction([&](EvictionReason r, const std::string& k, const int&) {
      std::lock_guard lk(seen.mu);
      seen.keys.push_back(k + (r == EvictionReason::Expired ? " expired" : " deleted"));
      seen.cv.notify_all();
    });
  };
  Cache<std::string, int> a, b, away;
  for (auto* c : {&a, &b, &away}) {
    watch(*c);
    c->SweepShared();
  }
  away.StopSweeping();
  away.Set("away", 1, 1ms);
  a.Set("a-late", 1, 1h);
  a.Set("a", 1, 200ms);
  b.Set("b", 1, 20ms);  // sooner than everything the sweeper knew
  {
    std::unique_lock lk(seen.mu);
    ASSERT_TRUE(seen.cv.wait_for(lk, 30s, [&] { return seen.keys.size() >= 2; }));
    EXPECT_EQ(seen.keys, (std::vector<std::string>{"b expired", "a expired"}));
  }
  EXPECT_EQ(a.Len(), 1u);
  EXPECT_EQ(away.Len(), 1u);  // expired, but nobody removes it
  EXPECT_FALSE(away.Get("away"));
}

TEST(TTLCache, DeletionsAreReportedUntilTheCallbackIsRemoved) {
  Cache<std::string, int> cache;
  std::vector<std::pair<EvictionReason, std::string>> seen;
  auto id = cache.OnEviction(
      [&](EvictionReason r, const std::string& k, const int&) { seen.emplace_back(r, k); });
  cache.Set("a", 1);
  cache.Set("b", 2);
  cache.Delete("a");
  cache.Delete("missing");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(EvictionReason::Deleted, std::string("a")));
  cache.RemoveOnEviction(id);
  cache.DeleteAll();
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(cache.Len(), 0u);
  EXPECT_FALSE(cache.Get("b"));
}

}  // namespace
}  // namespace orvo::common::ttlcache
