/*
 * Makes the plugin object, its default connection values and its read caches; connecting is left
 * to Open. Init must run before a typed value is read, because the cache pointers are null until
 * then. It may run again: it ends the old loops, replaces the caches and starts one loop per cache
 * under ctx.
 */
#include "internal/plugins/settingsdb/pgsql/plugin.h"

#include "internal/plugins/settingsdb/conn_params.h"

namespace orvo::plugins::settingsdb::pgsql {

namespace {
constexpr auto kCacheTTL = std::chrono::seconds(10);
}

std::shared_ptr<pgsqlSettingsDb> GetPlugin() { return std::make_shared<pgsqlSettingsDb>(); }

std::shared_ptr<common::jsoncodec::Codable> pgsqlSettingsDb::GetEmptySettings() {
  auto p = std::make_shared<ConnParams>();
  p->Host = "localhost";
  p->Port = 5432;
  p->Db = "orvo_settings";
  p->User = "orvo";
  p->MaxConn = 40;
  return p;
}

bool pgsqlSettingsDb::Init(const common::Context& ctx) {
  // A caller that wants another back-off must set it after Init, which overwrites it.
  reconnectAfter = std::chrono::seconds(5);

  // Reads do not extend an entry's life.
  common::ttlcache::Options opt{.TTL = kCacheTTL, .DisableTouchOnHit = true, .Now = {}};
  // A second Init replaces the caches only after the old loops have ended.
  cacheTasks.reset();
  stringCache = std::make_unique<Cache<std::string>>(opt);
  stringListCache = std::make_unique<Cache<std::vector<std::string>>>(opt);
  intCache = std::make_unique<Cache<int64_t>>(opt);
  intListCache = std::make_unique<Cache<std::vector<int64_t>>>(opt);
  floatCache = std::make_unique<Cache<double>>(opt);
  floatListCache = std::make_unique<Cache<std::vector<double>>>(opt);
  boolCache = std::make_unique<Cache<bool>>(opt);
  cacheTasks = std::make_unique<base::CacheTasks>();
  // Each loop works on the cache passed by reference, so that cache must outlive it.
  cacheTasks->Run(ctx, *stringCache);
  cacheTasks->Run(ctx, *stringListCache);
  cacheTasks->Run(ctx, *intCache);
  cacheTasks->Run(ctx, *intListCache);
  cacheTasks->Run(ctx, *floatCache);
  cacheTasks->Run(ctx, *floatListCache);
  cacheTasks->Run(ctx, *boolCache);
  return true;
}

}  // namespace orvo::plugins::settingsdb::pgsql
