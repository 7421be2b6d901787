// Shared state held together with its lock, so that no caller can reach the
// state without it:
//   Guarded<Config> cfg;
//   auto id = cfg.Read([](const Config& c) { return c.NodeID; });
//   cfg.Write([&](Config& c) { c.Version = version; });
// What Read and Write return is a copy made under the lock; a reference into
// the state cannot leave it.
#pragma once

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

}  // namespace orvo::common
