// The queue engine's loop and the claims of its runs, over the real queue
// database: runs on ticks, one at a time, the end of the pass waiting for
// the active run, and claims kept while a delivery takes long.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <thread>

#include "internal/common/trace/trace.h"
#include "internal/engines/mail/queue/queue.h"
#include "internal/engines/mail/queue/test_support.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::queue {
namespace {

using namespace std::chrono_literals;
using settings_v2::S;
using testing::LogToFile;
namespace qtest = plugins::smtpqueue::pgsql::testing;

// Waits, boundedly, for a condition that other tasks make true.
template <class F>
bool Eventually(F f, std::chrono::seconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A remote delivery that holds its worker until it is let go; it notes
// when it was entered and when it saw its run's context end.
class Holder {
 public:
  auto Hook() {
    return [this](const Context& ctx, types::DeliveryItem&,
                  const std::optional<types::SmartHost>&) -> orvo::Error {
      common::CancelGuard wake(ctx, [this] {
        std::lock_guard lk(mu_);
        cv_.notify_all();
      });
      std::unique_lock lk(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lk, [&] {
        if (ctx.Done()) sawEnd_ = true;
        return released_;
      });
      return {};
    };
  }
  void Release(bool on) {
    std::lock_guard lk(mu_);
    released_ = on;
    cv_.notify_all();
  }
  int Entered() {
    std::lock_guard lk(mu_);
    return entered_;
  }
  bool SawEnd() {
    std::lock_guard lk(mu_);
    return sawEnd_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
  bool sawEnd_ = false;
};

class QueueEngine : public testing::QueueTest {};

TEST_F(QueueEngine, WithoutSettingsDatabaseOrQueueSettingsNothingStarts) {
  auto savedDb = plugins::settingsdb::Settings.exchange(nullptr);
  Engine e(opts);
  ASSERT_FALSE(e.Load(ctx));
  EXPECT_FALSE(e.Active());
  EXPECT_FALSE(plugins::smtpqueue::Queue.load());
  e.WaitExit();
  plugins::settingsdb::Settings.store(savedDb);

  S->System.SmtpQueue.SetQueue(nullptr);
  Engine e2(opts);
  ASSERT_FALSE(e2.Load(ctx));
  EXPECT_FALSE(e2.Active());
  e2.WaitExit();
}

TEST_F(QueueEngine, TicksStartOneRunAtATimeAndTheEndOfThePassWaitsForIt) {
  LogToFile log;
  opts.Tick = 50ms;
  Holder holder;
  opts.Remote = holder.Hook();
  Queue("Subject: slow\r\n\r\nx\r\n", "s@example.org", {"r@remote.example"});

  Engine e(opts);
  auto [pass, cancel] = common::WithCancel(ctx);
  ASSERT_FALSE(e.Load(pass));
  EXPECT_TRUE(e.Active());
  EXPECT_EQ(plugins::smtpqueue::Queue.load(), q.plugin);
  ASSERT_TRUE(Eventually([&] { return holder.Entered() == 1; }));
  // Ticks inside the run start nothing.
  auto ticks = e.Ticks();
  ASSERT_TRUE(Eventually([&] { return e.Ticks() >= ticks + 5; }));
  EXPECT_EQ(e.Runs(), 1);
  holder.Release(true);
  ASSERT_TRUE(Eventually([&] { return Rows() == 0; }));
  // The next free ticks start runs again.
  ASSERT_TRUE(Eventually([&] { return e.Runs() >= 3; }));

  // The pass ends during a run: the run ends first, and the delivery it made
  // is recorded.
  holder.Release(false);
  Queue("Subject: slow\r\n\r\nx\r\n", "s@example.org", {"r2@remote.example"});
  ASSERT_TRUE(Eventually([&] { return holder.Entered() == 2; }));
  cancel();
  std::atomic<bool> exited{false};
  std::jthread waiter([&] {
    e.WaitExit();
    exited = true;
  });
  ASSERT_TRUE(Eventually([&] { return holder.SawEnd(); }));
  EXPECT_FALSE(exited.load());
  EXPECT_TRUE(e.Active());
  holder.Release(true);
  waiter.join();
  EXPECT_FALSE(e.Active());
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(log.Count("[System] Queue stopped\n"), 1) << log.Text();
}

// A row queued on this node starts a run at once, long before the next
// tick; rows queued while a run works wait for its end, and the same task
// then runs again: runs still never overlap.
TEST_F(QueueEngine, RowsQueuedHereWakeTheLoop) {
  opts.Tick = std::chrono::hours(1);
  Holder holder;
  opts.Remote = holder.Hook();
  // A mark left by an earlier test's queueing.
  std::ignore = message::Queued().TryRecv();
  Engine e(opts);
  auto [pass, cancel] = common::WithCancel(ctx);
  ASSERT_FALSE(e.Load(pass));

  Queue("Subject: now\r\n\r\nx\r\n", "s@example.org", {"r1@remote.example"});
  ASSERT_TRUE(Eventually([&] { return holder.Entered() == 1; }));
  EXPECT_EQ(e.Runs(), 1);
  // Rows queued during the run are not taken by a run of their own while it
  // lasts.
  for (int i = 2; i <= 4; ++i)
    Queue("Subject: during\r\n\r\nx\r\n", "s@example.org",
          {"r" + std::to_string(i) + "@remote.example"});
  EXPECT_EQ(e.Runs(), 1);
  EXPECT_EQ(holder.Entered(), 1);
  holder.Release(true);
  ASSERT_TRUE(Eventually([&] { return Rows() == 0; }));
  EXPECT_EQ(holder.Entered(), 4);
  EXPECT_EQ(e.Ticks(), 0);
  cancel();
  e.WaitExit();
}

// A backlog far larger than one run's batch (20 rows, four workers: the
// queue's defaults) drains run after run without waiting for ticks; runs
// still take no more than their batch and never overlap.
TEST_F(QueueEngine, ABacklogDrainsWithoutWaitingForTicks) {
  opts.Tick = std::chrono::hours(1);
  std::atomic<int> delivering{0}, most{0}, delivered{0};
  opts.Remote = [&](const Context&, types::DeliveryItem&,
                    const std::optional<types::SmartHost>&) -> orvo::Error {
    int now = ++delivering;
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    ++delivered;
    --delivering;
    return {};
  };
  std::ignore = message::Queued().TryRecv();
  Engine e(opts);
  auto [pass, cancel] = common::WithCancel(ctx);
  ASSERT_FALSE(e.Load(pass));
  std::vector<std::string> rcpts;
  for (int i = 0; i < 2000; ++i) rcpts.push_back("r" + std::to_string(i) + "@remote.example");
  auto start = std::chrono::steady_clock::now();
  Queue("Subject: backlog\r\n\r\nx\r\n", "s@example.org", rcpts);
  ASSERT_TRUE(Eventually([&] { return Rows() == 0; }, 900s)) << Rows() << " rows left";
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("DrainSeconds", std::to_string(took));
  std::cout << "2000 rows drained in " << took << " s over " << e.Runs() << " runs\n";
  EXPECT_EQ(delivered.load(), 2000);
  EXPECT_EQ(e.Ticks(), 0);
  // 2000 rows in batches of 20.
  EXPECT_GE(e.Runs(), 100);
  EXPECT_LE(most.load(), 4);
  cancel();
  e.WaitExit();
}

// While a delivery takes longer than the claim time-out, its run keeps the
// claim fresh: other nodes' runs neither release nor take the row. A claim
// that no run renews is released.
TEST_F(QueueEngine, ARunKeepsTheClaimsOfRowsItStillWorks) {
  S->Queue.SendMessages.TimeoutSec.Set(1);
  Holder holder;
  opts.Remote = holder.Hook();
  Queue("Subject: slow\r\n\r\nx\r\n", "s@example.org", {"r@remote.example"});
  std::jthread run([&] { EXPECT_FALSE(ProcessQueue(ctx, opts)); });
  ASSERT_TRUE(Eventually([&] { return holder.Entered() == 1; }));

  auto other = qtest::OpenPlugin(ctx);
  auto claimedAt = [&] {
    return q.Int(ctx, "select coalesce(max(created_at), 0) from in_progress");
  };
  std::int64_t first = claimedAt();
  ASSERT_TRUE(Eventually([&] {
    // The other node's runs, again and again.
    EXPECT_FALSE(other->FinishProcess(ctx));
    auto got = other->GetQueueItems(ctx);
    EXPECT_TRUE(got && got->empty());
    EXPECT_EQ(Claims(), 1);
    return claimedAt() >= first + 3;
  }));
  holder.Release(true);
  run.join();
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(Claims(), 0);

  // A row claimed by a node that then went away.
  Queue("Subject: left\r\n\r\nx\r\n", "s@example.org", {"r@remote.example"});
  ASSERT_EQ(other->GetQueueItems(ctx).value().size(), 1u);
  std::int64_t at = claimedAt();
  ASSERT_TRUE(Eventually([&] {
    EXPECT_FALSE(q.plugin->FinishProcess(ctx));
    return Claims() == 0;
  }));
  EXPECT_GE(q.Int(ctx, "select extract(epoch from now())::integer"), at + 2);
  std::ignore = other->Close(ctx);
}

}  // namespace
}  // namespace orvo::engines::mail::queue
