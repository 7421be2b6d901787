#include "internal/common/context.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/common/channel.h"
#include "internal/common/context_testing.h"
#include "internal/common/task.h"

using namespace orvo::common;
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacksOnce) {
  auto [root, cancel] = WithCancel(Context::Background());
  Context child = WithValue(root, "k", std::string("v"));
  auto [grand, cancelGrand] = WithCancel(child);
  int calls = 0;
  grand.OnCancel([&] { calls++; });
  EXPECT_FALSE(grand.Done());
  EXPECT_EQ(*grand.ValueAs<std::string>("k"), "v");
  EXPECT_FALSE(grand.ValueAs<int>("k"));
  cancel();
  cancel();
  EXPECT_TRUE(grand.Done());
  EXPECT_EQ(grand.Err(), ErrCanceled);
  EXPECT_EQ(calls, 1);
  int late = 0;
  grand.OnCancel([&] { late++; });
  EXPECT_EQ(late, 1);
  auto [afterCancel, c2] = WithCancel(grand);
  EXPECT_TRUE(afterCancel.Done());
}

TEST(Context, DeadlineEndsContextAndRunsCallbackWithoutWaiter) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> fired{false};
  ctx.OnCancel([&] { fired = true; });
  auto start = Clock::now();
  while (!fired && Clock::now() - start < 2s) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
}

TEST(Context, WaitForReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_TRUE(ctx.WaitFor(1h));
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(Channel, BoundedSendRecvCloseAndContext) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(ch.Send(3, ctx));
  EXPECT_EQ(*ch.Recv(), 1);
  ch.Close();
  EXPECT_EQ(*ch.Recv(), 2);
  EXPECT_FALSE(ch.Recv());
  EXPECT_FALSE(ch.Send(4));
}

TEST(TaskGroup, JoinsAndSurvivesThrowingTask) {
  std::atomic<int> n{0};
  std::atomic<int> faults{0};
  {
    TaskGroup g([&](std::exception_ptr) { faults++; });
    for (int i = 0; i < 10; i++) g.Go([&] { n++; });
    g.Go([] { throw std::runtime_error("x"); });
  }
  EXPECT_EQ(n, 10);
  EXPECT_EQ(faults, 1);
}

TEST(Channel, EndedContextReturnsAtOnce) {
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Channel<int> empty(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(full.Send(2, ctx));
  EXPECT_FALSE(empty.Recv(ctx));
  EXPECT_EQ(*full.Recv(ctx), 1);
}

// Done and Err only read the state: past the deadline they report it at
// once, but the callbacks run on the deadline timer, never on the caller's
// thread (where they could take a lock the caller holds).
TEST(Context, DoneAndErrReportThePassedDeadlineWithoutRunningCallbacks) {
  auto ran = std::make_shared<std::promise<std::thread::id>>();
  auto ranOn = ran->get_future();
  // Long enough that the callback is registered before the deadline even on
  // a slow sanitizer build: registered after it, it would run at once here.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  {
    orvo::common::testing::BusyDeadlineTimer busy;
    ctx.OnCancel([ran] { ran->set_value(std::this_thread::get_id()); });
    std::this_thread::sleep_until(*ctx.Deadline());
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
    EXPECT_EQ(ranOn.wait_for(0s), std::future_status::timeout);
  }
  ASSERT_EQ(ranOn.wait_for(10s), std::future_status::ready);
  EXPECT_NE(ranOn.get(), std::this_thread::get_id());

  // A cancel that comes after the deadline reports the deadline, as Err did.
  auto [late, cancelLate] = WithTimeout(Context::Background(), 1ms);
  std::this_thread::sleep_until(*late.Deadline());
  cancelLate();
  EXPECT_EQ(late.Err(), ErrDeadlineExceeded);
}

// The removal of a callback that is running on another thread returns only
// once it has returned, so the owner may then destroy what it uses; from
// inside the callback the removal returns at once.
TEST(Context, RemovingACallbackWaitsUntilItHasReturned) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;
    bool removed = false;
    bool removedWhileRunning = false;
  };
  auto sh = std::make_shared<Shared>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  uint64_t id = ctx.OnCancel([sh] {
    std::unique_lock lk(sh->mu);
    sh->running = true;
    sh->cv.notify_all();
    // Long enough for a removal that does not wait to be seen.
    sh->cv.wait_for(lk, 200ms, [&] { return sh->removed; });
    sh->removedWhileRunning = sh->removed;
  });
  auto self = std::make_shared<std::atomic<uint64_t>>(0);
  *self = ctx.OnCancel([ctx, self] { ctx.RemoveOnCancel(*self); });
  auto canceller = std::make_shared<std::jthread>([cancel] { cancel(); });
  {
    std::unique_lock lk(sh->mu);
    sh->cv.wait(lk, [&] { return sh->running; });
  }
  ctx.RemoveOnCancel(id);
  {
    std::lock_guard lk(sh->mu);
    sh->removed = true;
  }
  sh->cv.notify_all();
  ASSERT_TRUE(orvo::common::testing::ReturnsWithin(10s, [canceller] { canceller->join(); }))
      << "a callback removing itself waits for itself";
  EXPECT_FALSE(sh->removedWhileRunning);
}

// A receiver whose deadline has passed, woken by another receiver's cancel
// while the deadline timer is busy elsewhere, returns instead of running the
// cancel callbacks under the channel's lock.
TEST(Channel, ReceiversReturnAtTheirDeadlineWhileTheTimerIsBusy) {
  orvo::common::testing::BusyDeadlineTimer busy;
  auto ch = std::make_shared<Channel<int>>(1);
  auto [late, cancelLate] = WithTimeout(Context::Background(), 20ms);
  auto [other, cancelOther] = WithCancel(Context::Background());
  auto got = std::make_shared<std::atomic<int>>(0);
  EXPECT_TRUE(orvo::common::testing::ReturnsWithin(10s, [=] {
    std::jthread a([=] {
      if (!ch->Recv(late)) ++*got;
    });
    std::jthread b([=] {
      if (!ch->Recv(other)) ++*got;
    });
    std::this_thread::sleep_until(*late.Deadline() + 10ms);
    cancelOther();
  }));
  EXPECT_EQ(*got, 2);
}

// A channel may go as soon as its receiver has returned, even while the
// cancel that woke it is still running callbacks.
TEST(Channel, DestroyedRightAfterACancelledReceive) {
  for (int i = 0; i < 300; ++i) {
    auto ch = std::make_unique<Channel<int>>(1);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread canceller([cancel] { cancel(); });
    EXPECT_FALSE(ch->Recv(ctx));
    ch.reset();
  }
}

TEST(Channel, WaitReadyTakesNothing) {
  Channel<int> ch(2);
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ch.WaitReady(ctx, Clock::now() + 10ms));
  std::jthread sender([&] { ch.Send(7); });
  EXPECT_TRUE(ch.WaitReady(ctx));
  sender.join();
  EXPECT_EQ(ch.Len(), 1u);
  cancel();
  EXPECT_TRUE(ch.WaitReady(ctx));  // an item is there
  EXPECT_EQ(*ch.TryRecv(), 7);
  EXPECT_FALSE(ch.WaitReady(ctx));
  ch.Close();
  EXPECT_TRUE(ch.WaitReady(Context::Background()));
}
