// The expiry of a plugin's in-memory caches: the shared sweeper removes
// their expired entries until the pass context ends, or until the plugin
// object goes away first.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "internal/common/context.h"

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
    // The removal waits for a stop already running on the cancelling
    // thread, so no callback touches a cache after this.
    for (auto& s : all) {
      s.ctx.RemoveOnCancel(s.id);
      s.stop();
    }
  }

  // Hands cache to the shared sweeper and takes it back when ctx ends. The
  // cache must outlive this object.
  template <class Cache>
  void Run(const common::Context& ctx, Cache& cache) {
    cache.SweepShared();
    uint64_t id = ctx.OnCancel([&cache] { cache.StopSweeping(); });
    std::lock_guard lk(mu_);
    stoppers_.push_back({ctx, id, [&cache] { cache.StopSweeping(); }});
  }

 private:
  struct Stopper {
    common::Context ctx;
    uint64_t id;
    std::function<void()> stop;
  };
  std::mutex mu_;
  std::vector<Stopper> stoppers_;
};

}  // namespace orvo::plugins::base
