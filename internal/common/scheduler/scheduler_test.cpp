/*
 * Drives the scheduler by a manual clock where due times matter, and by the wall clock for refused
 * jobs, faults and shutdown. The usual step is to wait until a job sleeps for the expected due
 * time, move the clock there, and wait for the run to be counted. Probes and clocks are declared
 * before the scheduler, whose destructor waits for running jobs that still use them. A held run
 * must therefore be released before the test ends.
 */
#include "internal/common/scheduler/scheduler.h"

#include "internal/common/scheduler/manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>

namespace orvo::common::scheduler {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Counts the runs of a job; a run can be held until the test lets it go.
class Probe {
 public:
  // The job keeps a pointer to the probe. It counts before it blocks, so AwaitRuns also returns
  // for a run that is still held.
  Job Fn() {
    return [this] {
      std::unique_lock lk(mu_);
      ++runs_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !hold_; });
    };
  }
  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Has no time limit: a run that never comes blocks the test.
  void AwaitRuns(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return runs_ >= n; });
  }
  int Runs() {
    std::lock_guard lk(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int runs_ = 0;
  bool hold_ = false;
};

// Goes through the local calendar as the scheduler does, with mktime choosing the clock change
// offset, so the expected moments follow the machine's time zone.
Time Local(int year, int mon, int day, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

TEST(Scheduler, IntervalJobRunsOneIntervalAfterStartAndThenOnTheGrid) {
  Time t0 = Local(2024, 3, 5, 10, 0, 0);
  auto clock = std::make_shared<ManualClock>(t0);
  Probe p;
  Scheduler s(clock);
  ASSERT_FALSE(s.Every(1s, p.Fn()));
  s.Start();

  clock->AwaitSleeper(t0 + 1s);
  EXPECT_EQ(p.Runs(), 0);
  clock->Set(t0 + 1s);
  p.AwaitRuns(1);
  clock->AwaitSleeper(t0 + 2s);
  // Half a second late on purpose: the next due time is t0 + 3s on the grid, not t0 + 3.5s.
  clock->Set(t0 + 2s + 500ms);
  p.AwaitRuns(2);
  clock->AwaitSleeper(t0 + 3s);
  EXPECT_EQ(p.Runs(), 2);
}

TEST(Scheduler, RunFallingDueDuringThePreviousRunIsSkippedNotStacked) {
  Time t0 = Local(2024, 3, 5, 10, 0, 0);
  auto clock = std::make_shared<ManualClock>(t0);
  Probe p;
  p.Hold();
  Scheduler s(clock);
  ASSERT_FALSE(s.Every(1s, p.Fn()));
  s.Start();

  // No need to wait for the sleeper: Start itself reads the clock, so the first due time is t0 +
  // 1s even if the task begins later.
  clock->Set(t0 + 1s);
  p.AwaitRuns(1);
  // Three due times pass while the first run is held.
  clock->Set(t0 + 3s + 500ms);
  p.Release();
  // The job waits for the next due time after the run, not for the missed ones.
  clock->AwaitSleeper(t0 + 4s);
  // The job already sleeps for t0 + 4s, so the due times at 2s and 3s can no longer bring a run.
  EXPECT_EQ(p.Runs(), 1);
  clock->Set(t0 + 4s);
  p.AwaitRuns(2);
  clock->AwaitSleeper(t0 + 5s);
  EXPECT_EQ(p.Runs(), 2);
}

TEST(Scheduler, DailyJobAtLocalMidnightSkipsAMidnightItIsStillRunningAt) {
  auto clock = std::make_shared<ManualClock>(Local(2024, 3, 5, 12, 0, 0));
  Probe p;
  p.Hold();
  Scheduler s(clock);
  ASSERT_FALSE(s.Daily({{0, 0, 0}}, p.Fn()));
  s.Start();

  clock->AwaitSleeper(Local(2024, 3, 6, 0, 0, 0));
  clock->Set(Local(2024, 3, 6, 0, 0, 0));
  p.AwaitRuns(1);
  // The midnight of the 7th passes during the held run. At 00:00:30 that day's occurrence is over,
  // which leaves the 8th.
  clock->Set(Local(2024, 3, 7, 0, 0, 30));
  p.Release();
  clock->AwaitSleeper(Local(2024, 3, 8, 0, 0, 0));
  EXPECT_EQ(p.Runs(), 1);
}

TEST(Scheduler, NextDailyTakesTheEarliestTimeAfterTheGivenMoment) {
  // Not in order of time, so taking the first entry that fits would fail: from 18:00 the next is
  // 6:30 of the following day, not 18:00.
  std::vector<TimeOfDay> at = {{18, 0, 0}, {6, 30, 0}};
  struct Case {
    Time from, want;
  } cases[] = {
      {Local(2024, 3, 5, 12, 0, 0), Local(2024, 3, 5, 18, 0, 0)},
      {Local(2024, 3, 5, 5, 0, 0), Local(2024, 3, 5, 6, 30, 0)},
      // A due time equal to the moment is not after it.
      {Local(2024, 3, 5, 18, 0, 0), Local(2024, 3, 6, 6, 30, 0)},
      {Local(2024, 12, 31, 23, 0, 0), Local(2025, 1, 1, 6, 30, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(Scheduler::NextDaily(at, c.from), c.want);
}

TEST(Scheduler, JobsRunSideBySide) {
  Time t0 = Local(2024, 3, 5, 10, 0, 0);
  auto clock = std::make_shared<ManualClock>(t0);
  Probe slow, fast;
  slow.Hold();
  Scheduler s(clock);
  ASSERT_FALSE(s.Every(1s, slow.Fn()));
  ASSERT_FALSE(s.Every(1s, fast.Fn()));
  s.Start();
  clock->Set(t0 + 1s);
  slow.AwaitRuns(1);
  // The held job does not keep the other one from its runs.
  fast.AwaitRuns(1);
  // Only the fast job can be sleeping for this time, as the slow one is still in its first run.
  clock->AwaitSleeper(t0 + 2s);
  clock->Set(t0 + 2s);
  fast.AwaitRuns(2);
  slow.Release();
}

TEST(Scheduler, RefusesBadJobs) {
  Scheduler s;
  EXPECT_TRUE(s.Daily({}, [] {}));
  EXPECT_TRUE(s.Daily({{24, 0, 0}}, [] {}));
  EXPECT_TRUE(s.Daily({{0, 60, 0}}, [] {}));
  EXPECT_TRUE(s.Every(0ms, [] {}));
  ASSERT_FALSE(s.Every(1h, [] {}));
  s.Start();
  // Refused because the entries must not change once the tasks hold references to them.
  EXPECT_TRUE(s.Every(1h, [] {}));
}

TEST(Scheduler, ShutdownEndsWaitingJobsAndAFaultDoesNotEndTheSchedule) {
  std::atomic<int> runs{0};
  Probe after;
  Scheduler s;
  ASSERT_FALSE(s.Every(10ms, [&] {
    if (runs.fetch_add(1) == 0) throw std::runtime_error("first run fails");
  }));
  ASSERT_FALSE(s.Every(10ms, after.Fn()));
  // Sleeps until three o'clock, so Shutdown returns soon only if it cuts the wait short.
  ASSERT_FALSE(s.Daily({{3, 0, 0}}, [] {}));
  s.Start();
  // The job that threw keeps its schedule: its runs go on on the wall clock.
  while (runs.load() < 3) std::this_thread::sleep_for(5ms);
  after.AwaitRuns(1);
  s.Shutdown();
  int n = runs.load();
  // Three intervals long, enough for a job that was still scheduled to raise the count.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), n);
}

}  // namespace
}  // namespace orvo::common::scheduler
