/*
 * Starts engines one by one, carrying on past failures, and counts running tasks so that a stop
 * can wait for them.
 */
#include "internal/engines/engine.h"

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"

namespace orvo::engines {

namespace trace = orvo::common::trace;
namespace journal = orvo::common::journal;

std::vector<EnginePtr> Load(const common::Context& ctx, const std::vector<EnginePtr>& engines) {
  std::vector<EnginePtr> loaded;
  for (const auto& e : engines) {
    if (auto err = e->Load(ctx)) {
      journal::Debug(trace::Trace(err));
      continue;
    }
    loaded.push_back(e);
  }
  return loaded;
}

void ActiveTasks::Go(std::function<void(std::function<void()> done)> fn) {
  {
    // Counted before the task starts, so a WaitExit called right after Go already sees it.
    std::lock_guard lk(mu_);
    ++active_;
  }
  tasks_.Go([this, fn = std::move(fn)] {
    // Copies of done share this flag, so repeated calls lower the count once.
    auto once = std::make_shared<std::once_flag>();
    auto done = [this, once] {
      std::call_once(*once, [this] {
        std::lock_guard lk(mu_);
        if (--active_ == 0) cv_.notify_all();
      });
    };
    try {
      fn(done);
    } catch (...) {
      done();
      throw;
    }
  });
}

void ActiveTasks::WaitExit() {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return active_ == 0; });
  }
  // Joins without holding mu_, which done needs.
  tasks_.Wait();
}

}  // namespace orvo::engines
