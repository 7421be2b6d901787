// The expiry loops of a plugin's in-memory caches: each runs in a task of
// its own until the pass context ends, or until the plugin object goes away
// first.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/task.h"

namespace orvo::plugins::base {

class CacheTasks {
 public:
  CacheTasks() = default;
  CacheTasks(const CacheTasks&) = delete;
  CacheTasks& operator=(const CacheTasks&) = delete;
  ~CacheTasks() {
    std::vector<Stopper> all;
    {
      std::lock_guard lk(mu_);
      all.swap(stoppers_);
    }
    for (auto& s : all) {
      s.ctx.RemoveOnCancel(s.id);
      s.stop();
    }
    tasks_.Wait();
  }

  // Starts cache's expiry loop and stops it when ctx ends. The cache must
  // outlive this object.
  template <class Cache>
  void Run(const common::Context& ctx, Cache& cache) {
    tasks_.Go([&cache] { cache.Start(); });
    uint64_t id = ctx.OnCancel([&cache] { cache.Stop(); });
    std::lock_guard lk(mu_);
    stoppers_.push_back({ctx, id, [&cache] { cache.Stop(); }});
  }

 private:
  struct Stopper {
    common::Context ctx;
    uint64_t id;
    std::function<void()> stop;
  };
  std::mutex mu_;
  std::vector<Stopper> stoppers_;
  common::TaskGroup tasks_;
};

}  // namespace orvo::plugins::base
