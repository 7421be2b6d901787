// A server component that the main loop starts and stops with each pass.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/task.h"
#include "internal/common/trace/error.h"

namespace orvo::engines {

class Engine {
 public:
  virtual ~Engine() = default;
  // Starts the engine's work in tasks of its own and returns at once; an
  // engine with nothing to do under the current settings succeeds.
  virtual orvo::Error Load(const common::Context& ctx) = 0;
  // Blocks until every task that Load started has ended; called only after
  // the context given to Load was cancelled.
  virtual void WaitExit() = 0;
};

using EnginePtr = std::shared_ptr<Engine>;

// Loads the engines in order and returns those whose Load succeeded, in the
// same order; a failure goes to the debug log and leaves its engine out.
std::vector<EnginePtr> Load(const common::Context& ctx, const std::vector<EnginePtr>& engines);

// The pattern every engine follows: one active flag per listener or loop,
// set before its task starts and cleared by the done callback the task is
// handed; WaitExit returns as soon as the last one is cleared.
class ActiveTasks {
 public:
  ActiveTasks() = default;
  ActiveTasks(const ActiveTasks&) = delete;
  ActiveTasks& operator=(const ActiveTasks&) = delete;
  ~ActiveTasks() { tasks_.Wait(); }

  // Sets a flag and runs fn in a task of its own; fn calls done (once) when
  // its work has ended.
  void Go(std::function<void(std::function<void()> done)> fn);

  // Returns once every flag is clear (at once when nothing was started), then
  // joins the tasks.
  void WaitExit();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
  common::TaskGroup tasks_;
};

}  // namespace orvo::engines
