// Cancellation, deadlines and request-scoped values, shared by every task of
// the server. A Context is a cheap handle; copies share one state. Cancelling
// a context cancels every context derived from it.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/trace/error.h"

namespace orvo::common {

using Clock = std::chrono::steady_clock;

// The texts other libraries' callers expect.
// Never destroyed: the deadline thread may still end a context while the
// process's statics are being destroyed at exit.
extern const orvo::Error& ErrCanceled;          // "context canceled"
extern const orvo::Error& ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // The empty root: never cancelled, no values.
  static Context Background();

  // Whether the context has ended (cancelled or past its deadline). Done and
  // Err only read the state: they never run callbacks, so they may be called
  // under any lock.
  bool Done() const;
  // ErrCanceled, ErrDeadlineExceeded, or no error while it runs.
  orvo::Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or the time has passed; true when it ended.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  void Wait() const;

  // Runs fn once when the context ends, on the thread that ends it (the one
  // calling a cancel function, or the deadline timer), outside every lock of
  // the context; at once, on the calling thread, when it has already ended.
  // The returned id removes it again with RemoveOnCancel.
  uint64_t OnCancel(std::function<void()> fn) const;
  // After it returns fn is not running and will not run: a removal that
  // meets fn running on another thread waits until it has returned (so the
  // caller must not hold a lock that fn takes). Called from inside fn itself
  // it returns at once.
  void RemoveOnCancel(uint64_t id) const;

  // The value stored under key in this context or an ancestor.
  const std::any* Value(const std::string& key) const;
  template <class T>
  std::optional<T> ValueAs(const std::string& key) const {
    const std::any* v = Value(key);
    if (!v) return std::nullopt;
    if (const T* t = std::any_cast<T>(v)) return *t;
    return std::nullopt;
  }

  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

// Cancels its context; copies share it. Calling it more than once is harmless.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  void operator()() const;

 private:
  std::shared_ptr<Context::State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t);
Context WithValue(const Context& parent, std::string key, std::any value);

// Keeps a callback registered on a context for the life of a scope (a socket
// shut down or a query cancelled when the context ends mid-call).
class CancelGuard {
 public:
  CancelGuard(const Context& ctx, std::function<void()> fn) : ctx_(ctx) {
    id_ = ctx_.OnCancel(std::move(fn));
  }
  ~CancelGuard() { ctx_.RemoveOnCancel(id_); }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  Context ctx_;
  uint64_t id_;
};

}  // namespace orvo::common
