// Running a function over every item of a list: in the caller's task, in
// list order (Each, TryEach, Map, TryMap), or one task per item with an
// optional limit of simultaneous tasks (GoMap, GoTryEach). The function gets
// the item's position with the item. Parallel calls must guard whatever they
// share; a failing call cancels none of the others.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <type_traits>
#include <vector>

#include "internal/common/channel.h"
#include "internal/common/noerrors/noerrors.h"
#include "internal/common/task.h"
#include "internal/common/trace/error.h"

namespace orvo::common::helpers::slices {

template <class T, class F>
void Each(const std::vector<T>& list, F fn) {
  for (size_t i = 0; i < list.size(); i++) fn(static_cast<int>(i), list[i]);
}

// Stops at the first error and returns it.
template <class T, class F>
orvo::Error TryEach(const std::vector<T>& list, F fn) {
  for (size_t i = 0; i < list.size(); i++)
    if (orvo::Error err = fn(static_cast<int>(i), list[i])) return err;
  return {};
}

template <class T, class F>
auto Map(const std::vector<T>& list, F fn) {
  using R = std::invoke_result_t<F&, int, const T&>;
  std::vector<R> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); i++) out.push_back(fn(static_cast<int>(i), list[i]));
  return out;
}

// fn returns a Result; the first failure ends the walk and is returned.
template <class T, class F>
auto TryMap(const std::vector<T>& list, F fn)
    -> orvo::Result<std::vector<typename std::invoke_result_t<F&, int, const T&>::value_type>> {
  using R = typename std::invoke_result_t<F&, int, const T&>::value_type;
  std::vector<R> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); i++) {
    auto r = fn(static_cast<int>(i), list[i]);
    if (!r) return orvo::Fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

namespace detail {

// At most limit tasks at once when limit > 0. Places are taken in list order
// before each task starts and given back when it ends, however it ends.
class Limiter {
 public:
  explicit Limiter(int limit) {
    if (limit > 0) sem_.emplace(limit);
  }
  void Take() {
    if (sem_) sem_->acquire();
  }
  void Give() {
    if (sem_) sem_->release();
  }
  struct Place {
    Limiter* l;
    ~Place() { l->Give(); }
  };

 private:
  std::optional<std::counting_semaphore<>> sem_;
};

}  // namespace detail

// One task per item; returns when all have ended, with the result of item i
// at position i. A call that throws makes GoMap rethrow that exception once
// every call has ended.
template <class T, class F>
auto GoMap(const std::vector<T>& list, int limit, F fn) {
  using R = std::invoke_result_t<F&, int, const T&>;
  struct Slot {
    R v{};
  };
  std::vector<Slot> slots(list.size());
  std::mutex mu;
  std::exception_ptr fault;
  {
    detail::Limiter lim(limit);
    TaskGroup tasks([&](std::exception_ptr e) {
      std::lock_guard lk(mu);
      if (!fault) fault = e;
    });
    for (size_t i = 0; i < list.size(); i++) {
      lim.Take();
      tasks.Go([&, i] {
        detail::Limiter::Place place{&lim};
        slots[i].v = fn(static_cast<int>(i), list[i]);
      });
    }
    tasks.Wait();
  }
  if (fault) std::rethrow_exception(fault);
  std::vector<R> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(s.v));
  return out;
}

// The errors of GoTryEach's calls, in the order the calls failed; Recv gives
// nothing once every call has ended and the errors have been read. Dropping
// it early waits for the calls still running, so nothing they use goes away
// under them.
class TryEachErrors {
 public:
  TryEachErrors(std::shared_ptr<Channel<orvo::Error>> ch, std::jthread coord)
      : ch_(std::move(ch)), coord_(std::move(coord)) {}
  TryEachErrors(TryEachErrors&&) = default;
  TryEachErrors& operator=(TryEachErrors&&) = default;

  std::optional<orvo::Error> Recv() { return ch_->Recv(); }
  Channel<orvo::Error>& Errors() { return *ch_; }

 private:
  std::shared_ptr<Channel<orvo::Error>> ch_;
  std::jthread coord_;  // declared last: joined before the queue goes
};

// Returns at once; a coordinating task runs one task per item (as GoMap) and
// closes the error queue after the last call has ended. The queue holds one
// error per item, so no call waits on it. A call that throws counts as
// failing with the fault as a traced error.
template <class T, class F>
TryEachErrors GoTryEach(std::vector<T> list, int limit, F fn) {
  auto ch = std::make_shared<Channel<orvo::Error>>(list.size());
  std::jthread coord([ch, list = std::move(list), limit, fn = std::move(fn)] {
    {
      detail::Limiter lim(limit);
      TaskGroup tasks([&](std::exception_ptr e) { ch->TrySend(noerrors::ExceptionToError(e)); });
      for (size_t i = 0; i < list.size(); i++) {
        lim.Take();
        tasks.Go([&, i] {
          detail::Limiter::Place place{&lim};
          if (orvo::Error err = fn(static_cast<int>(i), list[i])) ch->TrySend(std::move(err));
        });
      }
      tasks.Wait();
    }
    ch->Close();
  });
  return TryEachErrors(std::move(ch), std::move(coord));
}

}  // namespace orvo::common::helpers::slices
