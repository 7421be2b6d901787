// The PostgreSQL mail storage: the plugin object that the plugin loading of
// every pass makes, and its base operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/common/ttlcache/ttlcache.h"
#include "internal/plugins/base/cache_tasks.h"
#include "internal/plugins/base/plugin.h"
#include "internal/plugins/mailstorage/settings.h"

namespace orvo::plugins::mailstorage::pgsql2 {

inline constexpr std::string_view PluginName = "pgStorage";
inline constexpr std::string_view PluginDesc = "PostgreSQL mail storage v2";

// A new default storage entry for a domain, naming the given plugin; every
// call draws a new access key.
std::shared_ptr<StorageParams> EmptyParams(std::string_view pluginName);

class pgStorage : public base::Plugin {
 public:
  Result<std::string> GetDesc(const common::Context& ctx) override;
  // EmptyParams with "pgStorage".
  std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() override;
  Result<std::string> GetName(const common::Context& ctx) override;
  Result<int64_t> GetPType(const common::Context& ctx) override;
  bool Init(const common::Context& ctx) override;

 protected:
  // Table prefix to flag: the mailbox's defaults were made within the last
  // hour in this process.
  std::unique_ptr<common::ttlcache::Cache<std::string, bool>> inboxDefaultsCache;
  // Declared after the caches: it stops and joins their loops first.
  std::unique_ptr<base::CacheTasks> cacheTasks;
};

// A new, empty plugin object.
std::shared_ptr<pgStorage> GetPlugin();

}  // namespace orvo::plugins::mailstorage::pgsql2
