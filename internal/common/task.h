// Tasks: the server's goroutines. Every task is a std::jthread owned by a
// TaskGroup (or a WaitGroup counts it); nothing is detached, so a pass ends
// only when its tasks have.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace orvo::common {

// Counts running work, like Go's sync.WaitGroup.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lk(mu_);
    n_ += n;
  }
  void Done() {
    std::lock_guard lk(mu_);
    if (--n_ <= 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return n_ <= 0; });
  }
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return n_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Owns the threads it starts and joins them all when destroyed or on Wait.
// A task that throws does not end the process: the exception is handed to the
// group's fault handler (by default it is swallowed after the task ends).
class TaskGroup {
 public:
  using FaultHandler = std::function<void(std::exception_ptr)>;
  TaskGroup() = default;
  explicit TaskGroup(FaultHandler h) : onFault_(std::move(h)) {}
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    Reap();
    auto it = threads_.emplace(threads_.end());
    auto* doneFlag = &it->done;
    it->t = std::jthread([this, fn = std::move(fn), doneFlag] {
      try {
        fn();
      } catch (...) {
        if (onFault_) onFault_(std::current_exception());
      }
      doneFlag->store(true);
    });
  }

  void Wait() {
    std::list<Item> all;
    {
      std::lock_guard lk(mu_);
      all.swap(threads_);
    }
    for (auto& i : all)
      if (i.t.joinable()) i.t.join();
  }

 private:
  struct Item {
    std::jthread t;
    std::atomic<bool> done{false};
  };
  // Joins finished threads so a long-lived group does not grow without end.
  void Reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done.load()) {
        if (it->t.joinable()) it->t.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::list<Item> threads_;
  FaultHandler onFault_;
};

}  // namespace orvo::common
