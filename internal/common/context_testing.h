// Test support for code that waits on contexts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/common/context.h"

namespace orvo::common::testing {

// Keeps the deadline timer busy in a slow callback for the life of the
// object: deadlines that pass meanwhile are not acted on by the timer, which
// shows whether a wait ends at its deadline by itself.
class BusyDeadlineTimer {
 public:
  BusyDeadlineTimer() {
    // Registered after its deadline the callback would run here and never
    // return; 50 ms leaves room on a slow sanitizer build.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
    ctx_ = ctx;
    id_ = ctx.OnCancel([s = s_] {
      std::unique_lock lk(s->mu);
      s->busy = true;
      s->cv.notify_all();
      s->cv.wait(lk, [&] { return s->released; });
    });
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->busy; });
  }
  ~BusyDeadlineTimer() {
    {
      std::lock_guard lk(s_->mu);
      s_->released = true;
    }
    s_->cv.notify_all();
    ctx_.RemoveOnCancel(id_);
  }
  BusyDeadlineTimer(const BusyDeadlineTimer&) = delete;
  BusyDeadlineTimer& operator=(const BusyDeadlineTimer&) = delete;

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool busy = false;
    bool released = false;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
  Context ctx_ = Context::Background();
  uint64_t id_ = 0;
};

// Runs fn on a thread of its own; false when it has not returned within
// limit. A call that never returns (a deadlock) is left behind on its thread
// so that the test fails instead of hanging: fn must hold what it uses by
// shared ownership.
inline bool ReturnsWithin(std::chrono::steady_clock::duration limit, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto returned = done->get_future();
  std::thread t([done, fn = std::move(fn)] {
    fn();
    done->set_value();
  });
  if (returned.wait_for(limit) != std::future_status::ready) {
    t.detach();
    return false;
  }
  t.join();
  return true;
}

}  // namespace orvo::common::testing
