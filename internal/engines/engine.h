// A server component that the main loop starts and stops with each pass.
#pragma once

#include <memory>
#include <vector>

#include "internal/common/context.h"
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

}  // namespace orvo::engines
