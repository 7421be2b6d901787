// A bounded, closeable queue between tasks (a Go channel). Senders block
// while it is full, receivers while it is empty; both can give up when a
// context ends.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/common/context.h"

namespace orvo::common {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : cap_(capacity == 0 ? 1 : capacity) {}

  // Blocks while full. False when the channel is closed or ctx ended first.
  bool Send(T v, const Context& ctx = Context::Background()) {
    // Registered before the lock is taken: on an ended context the callback
    // runs at once and takes the lock itself. It is removed after the lock
    // is let go, since a removal waits for a callback already running.
    uint64_t id = ctx.state() ? ctx.OnCancel([this] { Wake(); }) : 0;
    std::unique_lock lk(mu_);
    waitOn(lk, ctx, Clock::time_point::max(), [&] { return closed_ || q_.size() < cap_; });
    bool ok = !closed_ && q_.size() < cap_;
    if (ok) q_.push_back(std::move(v));
    lk.unlock();
    ctx.RemoveOnCancel(id);
    if (ok) cv_.notify_all();
    return ok;
  }

  // Never blocks: false when full or closed.
  bool TrySend(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }

  // Blocks while empty. Nothing when closed and drained, or ctx ended first.
  std::optional<T> Recv(const Context& ctx = Context::Background()) {
    uint64_t id = ctx.state() ? ctx.OnCancel([this] { Wake(); }) : 0;
    std::unique_lock lk(mu_);
    waitOn(lk, ctx, Clock::time_point::max(), [&] { return closed_ || !q_.empty(); });
    std::optional<T> out;
    if (!q_.empty()) {
      out = std::move(q_.front());
      q_.pop_front();
    }
    lk.unlock();
    ctx.RemoveOnCancel(id);
    if (out) cv_.notify_all();
    return out;
  }

  // Waits, without taking anything, until an item is there or the channel is
  // closed (true), or until ctx ends or the time has come (false).
  bool WaitReady(const Context& ctx, Clock::time_point until = Clock::time_point::max()) {
    uint64_t id = ctx.state() ? ctx.OnCancel([this] { Wake(); }) : 0;
    std::unique_lock lk(mu_);
    bool ready = waitOn(lk, ctx, until, [&] { return closed_ || !q_.empty(); });
    lk.unlock();
    ctx.RemoveOnCancel(id);
    return ready;
  }

  // Waits at most d for an item.
  std::optional<T> RecvFor(Clock::duration d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return closed_ || !q_.empty(); });
    return popFront(lk);
  }

  std::optional<T> TryRecv() {
    std::unique_lock lk(mu_);
    return popFront(lk);
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  // Takes the front item, if any, under lk, and wakes the senders waiting
  // for room.
  std::optional<T> popFront(std::unique_lock<std::mutex>& lk) {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    cv_.notify_all();
    return v;
  }
  // Waits under lk until ready() holds (true), ctx ends or until passes.
  // The wait also ends at ctx's deadline by itself, so it does not depend on
  // the deadline timer getting round to the wake-up callback.
  template <class Ready>
  bool waitOn(std::unique_lock<std::mutex>& lk, const Context& ctx, Clock::time_point until,
              Ready ready) {
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    auto stop = [&] { return ready() || ctx.Done(); };
    if (until == Clock::time_point::max())
      cv_.wait(lk, stop);
    else
      cv_.wait_until(lk, until, stop);
    return ready();
  }
  void Wake() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

}  // namespace orvo::common
