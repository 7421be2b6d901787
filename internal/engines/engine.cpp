#include "internal/engines/engine.h"

#include <thread>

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
  active_.fetch_add(1);
  tasks_.Go([this, fn = std::move(fn)] {
    auto once = std::make_shared<std::once_flag>();
    auto done = [this, once] { std::call_once(*once, [this] { active_.fetch_sub(1); }); };
    try {
      fn(done);
    } catch (...) {
      done();
      throw;
    }
  });
}

void ActiveTasks::WaitExit() {
  while (active_.load() > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
  tasks_.Wait();
}

}  // namespace orvo::engines
