// The settings database on PostgreSQL: the plugin object that the plugin
// loading of every pass makes, and its base operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/common/ttlcache/ttlcache.h"
#include "internal/plugins/base/cache_tasks.h"
#include "internal/plugins/base/plugin.h"

namespace orvo::plugins::settingsdb::pgsql {

inline constexpr std::string_view PluginName = "pgsqlSettingsDB";
inline constexpr std::string_view PluginDesc = "PostgreSQL settings database";

class pgsqlSettingsDb : public base::Plugin {
 public:
  Result<std::string> GetDesc(const common::Context& ctx) override;
  // A new ConnParams of settingsdb with the default connection values.
  std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() override;
  Result<std::string> GetName(const common::Context& ctx) override;
  Result<int64_t> GetPType(const common::Context& ctx) override;
  bool Init(const common::Context& ctx) override;

 protected:
  template <class V>
  using Cache = common::ttlcache::Cache<std::string, V>;

  // Serialises the first connection and every rebuild of the pool.
  std::mutex reconnectMutex;
  std::chrono::steady_clock::duration reconnectAfter{};

  // Setting name to value, each entry for 10 seconds from its write.
  std::unique_ptr<Cache<std::string>> stringCache;
  std::unique_ptr<Cache<std::vector<std::string>>> stringListCache;
  std::unique_ptr<Cache<int64_t>> intCache;
  std::unique_ptr<Cache<std::vector<int64_t>>> intListCache;
  std::unique_ptr<Cache<double>> floatCache;
  std::unique_ptr<Cache<std::vector<double>>> floatListCache;
  std::unique_ptr<Cache<bool>> boolCache;

  // Declared after the caches: it stops and joins their loops first.
  std::unique_ptr<base::CacheTasks> cacheTasks;
};

// A new, empty plugin object.
std::shared_ptr<pgsqlSettingsDb> GetPlugin();

}  // namespace orvo::plugins::settingsdb::pgsql
