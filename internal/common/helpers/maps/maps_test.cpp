/*
 * Checks SyncMap and the free listing functions with gtest, covering absent keys, stored empty
 * values, copies and concurrent creation. Hash maps list their entries in no fixed order, so
 * listings are sorted before they are compared with literal vectors. One test starts threads; the
 * others run on a single thread.
 */
#include "internal/common/helpers/maps/maps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <string>
#include <thread>

using namespace orvo::common::helpers::maps;

namespace {
// Orders map items by Key, which suffices because a map holds each key once. A vector of strings
// picks the plain overload below instead, so it needs no Key member.
template <class T>
std::vector<T> Sorted(std::vector<T> v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.Key < b.Key; });
  return v;
}
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}
}  // namespace

TEST(SyncMap, AbsentKeysAndStoredEmptyValues) {
  auto m = NewSyncMap<std::string, std::shared_ptr<std::mutex>>();
  EXPECT_EQ(m->Get("d"), nullptr);
  EXPECT_FALSE(m->GetExist("d").second);
  // A stored null pointer gives the same Get result as an absent key; GetExist and Exist tell the
  // two apart.
  m->Set("d", nullptr);
  auto [v, ok] = m->GetExist("d");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, nullptr);
  EXPECT_TRUE(m->Exist("d"));

  auto n = NewSyncMap<std::string, int>();
  EXPECT_EQ(n->GetDefault("x", 7), 7);
  n->Set("x", 1).Set("x", 2).Set("y", 3);
  EXPECT_EQ(n->GetDefault("x", 7), 2);
  EXPECT_EQ(n->Pop("x"), std::make_pair(2, true));
  EXPECT_EQ(n->Pop("x"), std::make_pair(0, false));
  n->Delete("y").Delete("absent");
  EXPECT_EQ(n->Len(), 0u);
}

TEST(SyncMap, ListingsAreCopies) {
  auto m = NewSyncMap<std::string, int>();
  m->Update(std::unordered_map<std::string, int>{{"a", 1}, {"b", 2}});
  auto keys = m->Keys();
  auto items = m->Items();
  auto copy = m->Copy();
  m->Reset();
  EXPECT_EQ(m->Len(), 0u);
  EXPECT_EQ(Sorted(keys), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Sorted(items), (std::vector<MapItem<std::string, int>>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(copy->Len(), 2u);
  copy->Set("c", 3);
  EXPECT_FALSE(m->Exist("c"));
  auto values = copy->Values();
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
}

TEST(SyncMap, GetOrSetFuncMakesOncePerKey) {
  auto m = NewSyncMap<std::string, std::shared_ptr<std::mutex>>();
  constexpr int kTasks = 16;
  std::atomic<int> made{0};
  std::barrier start(kTasks);
  std::vector<std::shared_ptr<std::mutex>> got(kTasks);
  {
    // The jthreads join when this block ends, so made and got are complete before the checks read
    // them.
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kTasks; i++)
      tasks.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = m->GetOrSetFunc("example.com", [&] {
          made++;
          // Yielding inside the maker widens the window in which a second thread could also create
          // a mutex.
          std::this_thread::yield();
          return std::make_shared<std::mutex>();
        });
      });
  }
  EXPECT_EQ(made.load(), 1);
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_NE(got[0], nullptr);
}

TEST(Maps, PlainMapListings) {
  std::unordered_map<std::string, std::string> m{{"k1", "v1"}, {"k2", "v2"}};
  EXPECT_EQ(Sorted(Keys(m)), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(Sorted(Values(m)), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(Sorted(Items(m)),
            (std::vector<MapItem<std::string, std::string>>{{"k1", "v1"}, {"k2", "v2"}}));
}
