// Shared state held together with its lock, so that no caller can reach the
// state without it:
//   Guarded<Config> cfg;
//   auto id = cfg.Read([](const Config& c) { return c.NodeID; });
//   cfg.Write([&](Config& c) { c.Version = version; });
// What Read and Write return is a copy made under the lock; a reference into
// the state cannot leave it.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace orvo::common {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // A copy of the value, and the value replaced.
  T Get() const {
    std::shared_lock lk(mu_);
    return value_;
  }
  void Set(T value) {
    std::unique_lock lk(mu_);
    value_ = std::move(value);
  }

  // f(const T&) under the shared lock.
  template <class F>
  auto Read(F&& f) const -> std::decay_t<std::invoke_result_t<F, const T&>> {
    std::shared_lock lk(mu_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }

  // f(T&) under the exclusive lock.
  template <class F>
  auto Write(F&& f) -> std::decay_t<std::invoke_result_t<F, T&>> {
    std::unique_lock lk(mu_);
    return std::forward<F>(f)(value_);
  }

  // f(T&) under the exclusive lock when nobody holds the lock now; false,
  // without calling f, when somebody does.
  template <class F>
  bool TryWrite(F&& f) {
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) return false;
    std::forward<F>(f)(value_);
    return true;
  }

 private:
  mutable std::shared_mutex mu_;
  T value_;
};

// A shared pointer that threads read and replace, with the members of
// std::atomic<std::shared_ptr<T>> that this code uses. The library's own
// (GCC 12) lets go of its internal lock with a relaxed store after a load,
// so a load and a later replacement are not ordered by the rules of the
// language, and ThreadSanitizer rightly reports the pair; a mutex orders
// them, for the few nanoseconds a copy of the pointer takes.
template <class T>
class AtomicShared {
 public:
  using Ptr = std::shared_ptr<T>;
  AtomicShared() = default;
  AtomicShared(Ptr p) : p_(std::move(p)) {}  // NOLINT: as std::atomic's
  AtomicShared(const AtomicShared&) = delete;
  AtomicShared& operator=(const AtomicShared&) = delete;

  Ptr load() const {
    std::lock_guard lk(mu_);
    return p_;
  }
  operator Ptr() const { return load(); }  // NOLINT: as std::atomic's
  void store(Ptr p) {
    // The old value is destroyed outside the lock: its destructor may be long.
    exchange(std::move(p));
  }
  AtomicShared& operator=(Ptr p) {
    store(std::move(p));
    return *this;
  }
  Ptr exchange(Ptr p) {
    std::lock_guard lk(mu_);
    p_.swap(p);
    return p;
  }
  // Replaces the value by desired when it is expected; otherwise expected
  // becomes the present value.
  bool compare_exchange_strong(Ptr& expected, Ptr desired) {
    Ptr old;
    std::lock_guard lk(mu_);
    if (p_ == expected) {
      old = std::exchange(p_, std::move(desired));
      return true;
    }
    expected = p_;
    return false;
  }

 private:
  mutable std::mutex mu_;
  Ptr p_;
};

}  // namespace orvo::common
