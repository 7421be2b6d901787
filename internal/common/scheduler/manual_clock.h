// A scheduler clock for tests: it moves only when the test moves it, and it
// shows which due times the jobs are waiting for, so that a test can tell
// "skipped" from "not yet" without waiting on the wall clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "internal/common/scheduler/scheduler.h"

namespace orvo::common::scheduler {

class ManualClock : public Clock {
 public:
  explicit ManualClock(Time start) : now_(start) {}

  Time Now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  bool SleepUntil(const Context& ctx, Time t) override {
    CancelGuard wake(ctx, [this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    auto it = sleepers_.insert(t);
    cv_.notify_all();
    cv_.wait(lk, [&] { return now_ >= t || ctx.Done(); });
    sleepers_.erase(it);
    return now_ < t;
  }

  void Set(Time t) {
    std::lock_guard lk(mu_);
    now_ = t;
    cv_.notify_all();
  }
  // Returns once a job waits for exactly t: true, or false when none did
  // within the limit (a test then fails instead of waiting forever).
  bool AwaitSleeper(Time t, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return sleepers_.contains(t); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Time now_;
  std::multiset<Time> sleepers_;
};

}  // namespace orvo::common::scheduler
