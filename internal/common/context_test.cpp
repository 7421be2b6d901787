#include "internal/common/context.h"

#include <gtest/gtest.h>

#include "internal/common/channel.h"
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
