/*
 * Checks the list operations, UniqueSlice and the sequential and parallel runners on small lists.
 * The sequential cases compare whole results, so order and kept repeats count too. The parallel
 * cases use sleeps, atomics and a condition variable to make overlap and completion visible;
 * between them they cover result order, the task limit, faults and the closing of the error queue.
 */
#include "internal/common/helpers/slices/slices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/common/helpers/slices/parallel.h"
#include "internal/common/trace/trace.h"

using namespace orvo::common::helpers::slices;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

TEST(Slices, DifferenceAndIntersect) {
  Strings a{"a", "b", "a", "c"};
  EXPECT_EQ(Difference(a, Strings{"b"}), (Strings{"a", "a", "c"}));
  EXPECT_EQ(Intersect(a, Strings{"b"}), (Strings{"b"}));
  // Being in one of the other lists is enough: a is found in the first of them and b in the
  // second, so both stay.
  EXPECT_EQ(Intersect(Strings{"a", "b"}, Strings{"a"}, Strings{"b"}), (Strings{"a", "b"}));
  EXPECT_EQ(Difference(Strings{"a", "b", "c"}, Strings{"a"}, Strings{"c"}), (Strings{"b"}));
  // With no other lists nothing counts as present elsewhere, so Difference keeps the whole list
  // and Intersect keeps nothing.
  EXPECT_EQ(Difference(a), a);
  EXPECT_EQ(Intersect(a), Strings{});
  // Items without a hash take the plain search.
  struct P {
    int v;
    bool operator==(const P&) const = default;
  };
  auto d = Difference(std::vector<P>{{1}, {2}, {3}}, std::vector<P>{{2}});
  EXPECT_EQ(d, (std::vector<P>{{1}, {3}}));
}

TEST(Slices, GroupsCutsIntoViews) {
  std::vector<int> list{1, 2, 3, 4, 5};
  std::vector<const int*> starts;
  auto got = Groups(list, 2, [&](int n, std::span<const int> chunk) {
    // The chunk's address is recorded to show that it points into list and is not a copy.
    starts.push_back(chunk.data());
    return std::to_string(n) + ":" + std::to_string(chunk.size());
  });
  // Five items in chunks of two give sizes 2, 2 and 1, starting at positions 0, 2 and 4.
  EXPECT_EQ(got, (Strings{"0:2", "1:2", "2:1"}));
  EXPECT_EQ(starts, (std::vector<const int*>{&list[0], &list[2], &list[4]}));
  // Neither an empty list nor a size of 0 may reach the function.
  int calls = 0;
  Groups(std::vector<int>{}, 2, [&](int, std::span<const int>) { return ++calls; });
  Groups(list, 0, [&](int, std::span<const int>) { return ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Groups(list, 5, [](int, std::span<const int> c) { return c.size(); }),
            (std::vector<size_t>{5}));
}

TEST(Slices, FilterUniqueContainsIndexRemove) {
  Strings list{"A", "", "b", "A", "Ж"};
  EXPECT_EQ(Filter(list, NotEmptyStringFilterFunc), (Strings{"A", "b", "A", "Ж"}));
  // The test sees positions in the source list, so 0, 2 and 4 pass.
  EXPECT_EQ(Filter(list, [](int i, const std::string&) { return i % 2 == 0; }),
            (Strings{"A", "b", "Ж"}));
  EXPECT_EQ(Unique(list), (Strings{"A", "", "b", "Ж"}));
  EXPECT_EQ(Map(list, LowerMapFunc), (Strings{"a", "", "b", "a", "ж"}));
  EXPECT_TRUE(Contains(list, "b"));
  EXPECT_FALSE(Contains(list, "B"));
  EXPECT_EQ(Index(list, [](int, const std::string& s) { return s == "A"; }), 0);
  EXPECT_EQ(Index(list, [](int i, const std::string& s) { return i > 0 && s == "A"; }), 3);
  EXPECT_EQ(Index(list, [](int, const std::string& s) { return s == "x"; }), -1);
  EXPECT_EQ(Remove(list, 1), (Strings{"A", "b", "A", "Ж"}));
  EXPECT_EQ(Remove(list, 4), (Strings{"A", "", "b", "A"}));
  // Position 5 is one past the end and -1 lies before the start.
  EXPECT_EQ(Remove(list, 5), list);
  EXPECT_EQ(Remove(list, -1), list);
}

TEST(UniqueSlice, CountsAndRates) {
  auto u = NewUniqSlice<std::string>();
  // x is added twice but listed once, at its first place, with a frequency of 2.
  u.Add("x").Add("y").Add("x");
  EXPECT_EQ(u.Get(), (Strings{"x", "y"}));
  EXPECT_EQ(u.Freq("x"), 2);
  EXPECT_EQ(u.Freq("y"), 1);
  EXPECT_EQ(u.SortDesc().Get(), (Strings{"x", "y"}));
  EXPECT_EQ(u.SortAsc().Get(), (Strings{"y", "x"}));
  const Strings& view = u.Get();
  u.Remove("x").Remove("absent");
  EXPECT_EQ(view, (Strings{"y"}));  // the list itself, not a copy
  EXPECT_EQ(u.Freq("x"), 0);
  EXPECT_FALSE(u.Contains("x"));

  auto r = NewUniqSlice<std::string>();
  r.Extend(Strings{"a", "b", "b", "c", "b", "c"});
  r.SetRateFunc([](int f) { return -f; });
  // Ratings stay until renewed.
  EXPECT_EQ(r.SortDesc().Get(), (Strings{"b", "c", "a"}));
  // The renewed ratings are a -1, b -3 and c -2, so ascending order now gives what descending
  // order gave with the old ones.
  EXPECT_EQ(r.RenewRating().SortAsc().Get(), (Strings{"b", "c", "a"}));
  r.Add("a").Add("a").Add("a");  // freq 4, rating -4
  EXPECT_EQ(r.SortAsc().Get().front(), "a");
}

TEST(Slices, SequentialTryStopsAtTheFirstError) {
  Strings called;
  orvo::Error boom = orvo::NewError("boom");
  orvo::Error err = TryEach(Strings{"a", "b", "c"}, [&](int, const std::string& s) {
    called.push_back(s);
    return s == "b" ? boom : orvo::Error();
  });
  EXPECT_EQ(err, boom);
  // b is recorded before it fails, and c is never reached.
  EXPECT_EQ(called, (Strings{"a", "b"}));
  EXPECT_FALSE(TryEach(Strings{"a"}, [](int, const std::string&) { return orvo::Error(); }));

  int eachCalls = 0;
  // Positions 0 and 1 add 1 and 2, which makes 3.
  Each(Strings{"a", "b"}, [&](int i, const std::string&) { eachCalls += i + 1; });
  EXPECT_EQ(eachCalls, 3);

  // Position 0 gives 0 + 1 = 1 and position 1 gives 10 + 2 = 12.
  auto ok =
      TryMap(std::vector<int>{1, 2}, [](int i, int v) -> orvo::Result<int> { return i * 10 + v; });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<int>{1, 12}));
  int mapped = 0;
  auto bad = TryMap(std::vector<int>{1, 2, 3}, [&](int, int v) -> orvo::Result<int> {
    mapped++;
    if (v == 2) return orvo::Fail(boom);
    return v;
  });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), boom);
  EXPECT_EQ(mapped, 2);
}

TEST(GoMap, ResultsStayInInputOrder) {
  std::vector<int> list(100);
  for (int i = 0; i < 100; i++) list[i] = i;
  auto got = GoMap(list, 0, [](int pos, int v) {
    // Earlier items sleep longer, 10 ms for the first down to 0.1 ms for the last, so calls tend
    // to finish in reverse and results collected as they finish would be out of order.
    std::this_thread::sleep_for(std::chrono::microseconds((100 - pos) * 100));
    return v * 2;
  });
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(got[i], i * 2);
  // Booleans too: each task writes its own slot.
  auto flags = GoMap(list, 8, [](int, int v) { return v % 2 == 0; });
  EXPECT_EQ(std::count(flags.begin(), flags.end(), true), 50);
}

TEST(GoMap, LimitBoundsSimultaneousCalls) {
  std::vector<int> list(30);
  std::atomic<int> running{0}, most{0};
  GoMap(list, 3, [&](int, int) {
    int now = ++running;
    int m = most.load();
    // Raises most to now unless it is already as large; a failed exchange reloads m, so the
    // comparison is repeated with the current maximum.
    while (now > m && !most.compare_exchange_weak(m, now)) {
    }
    // The call stays counted while it sleeps, which gives others time to overlap with it.
    std::this_thread::sleep_for(1ms);
    --running;
    return 0;
  });
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);

  // Without a limit every call runs at once: each waits until all have started.
  constexpr int kAll = 20;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  auto met = GoMap(std::vector<int>(kAll), 0, [&](int, int) {
    // The wait releases the lock so that the other calls can get in and count themselves. Its 20 s
    // bound turns a missing overlap into a false result instead of a hang.
    std::unique_lock lk(mu);
    started++;
    cv.notify_all();
    return cv.wait_for(lk, 20s, [&] { return started == kAll; });
  });
  EXPECT_EQ(std::count(met.begin(), met.end(), true), kAll);
}

TEST(GoMap, FaultIsRethrownAfterAllCallsEnd) {
  std::atomic<int> ended{0};
  EXPECT_THROW(GoMap(std::vector<int>(10), 2,
                     [&](int pos, int) {
                       // The destructor counts a call however it ends, so the throwing one is
                       // included.
                       struct Count {
                         std::atomic<int>& n;
                         ~Count() { n++; }
                       } c{ended};
                       if (pos == 2) orvo::common::noerrors::Panic("bad item");
                       return pos;
                     }),
               orvo::common::noerrors::Panicked);
  // All ten calls have ended by the time the exception comes out, although the one at position 2
  // failed early.
  EXPECT_EQ(ended.load(), 10);
}

TEST(GoTryEach, YieldsExactlyTheFailuresThenCloses) {
  Strings items{"a", "b", "c", "d", "e"};
  auto fail = [](int, const std::string& s) {
    std::this_thread::sleep_for(1ms);
    return (s == "b" || s == "d") ? orvo::NewError("failed " + s) : orvo::Error();
  };
  // Reading after the queue has closed must yield the same errors as reading while calls run; the
  // queue has room for one error per item, so no call depends on the reader.
  for (bool readWhileRunning : {true, false}) {
    auto errs = GoTryEach(items, 2, fail);
    if (!readWhileRunning) {
      while (!errs.Errors().Closed()) std::this_thread::sleep_for(1ms);
    }
    Strings got;
    while (auto e = errs.Recv()) got.push_back(e->Text());
    // Errors arrive in the order of failure, which is open with two tasks at once, so they are
    // sorted first.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Strings{"failed b", "failed d"}));
    EXPECT_TRUE(errs.Errors().Closed());
  }
}

TEST(GoTryEach, EmptyListGivesAClosedQueue) {
  auto errs = GoTryEach(Strings{}, 0, [](int, const std::string&) { return orvo::Error(); });
  // With no items the coordinating task goes straight to closing the queue, which ends the wait in
  // Recv.
  EXPECT_EQ(errs.Recv(), std::nullopt);
}

TEST(GoTryEach, ThrowingCallIsAFailure) {
  auto errs = GoTryEach(std::vector<int>{1, 2}, 0, [](int, int v) -> orvo::Error {
    if (v == 2) orvo::common::noerrors::Panic("fault in item");
    return {};
  });
  auto e = errs.Recv();
  ASSERT_TRUE(e.has_value());
  // The fault arrives as a traced error, so the trace is taken off before the text is compared.
  EXPECT_EQ(orvo::common::trace::UnTrace(*e).Text(), "fault in item");
  EXPECT_EQ(errs.Recv(), std::nullopt);
}

TEST(GoTryEach, DroppingTheQueueWaitsForRunningCalls) {
  // Declared outside the block because the calls change it by reference until errs is gone.
  std::atomic<int> done{0};
  {
    auto errs = GoTryEach(std::vector<int>(4), 0, [&](int pos, int) {
      std::this_thread::sleep_for(5ms);
      done++;
      return pos == 0 ? orvo::NewError("first") : orvo::Error();
    });
    auto first = errs.Recv();
    ASSERT_TRUE(first.has_value());
  }
  // Leaving the block joins the coordinating task, which waits for all four calls although only
  // one error was read.
  EXPECT_EQ(done.load(), 4);
}
