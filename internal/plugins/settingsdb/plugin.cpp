/*
 * Holds the shared settings plugin, looks plugins up in the pool by name and cast, and supplies a
 * default DKIM key move built from the plugin's own get, set and delete calls.
 */
#include "internal/plugins/settingsdb/plugin.h"

#include "internal/common/trace/trace.h"
#include "internal/plugins/pool/pool.h"

namespace orvo::plugins::settingsdb {

orvo::common::AtomicShared<Plugin> Settings;

orvo::Error Plugin::MoveDkimKeySelector(const Context& ctx, const std::string& oldDomain,
                                        const std::string& newDomain) {
  auto ks = GetDkimKeySelector(ctx, oldDomain);
  if (!ks) return common::trace::Trace(ks.error());
  if (ks->Key.empty()) return {};
  // Stored before the old entry is deleted, so a failure in between leaves the key under both
  // domains rather than under neither.
  if (auto err = SetDkimKeySelector(ctx, newDomain, ks->Key, ks->Selector))
    return common::trace::Trace(err);
  return common::trace::Trace(DeleteDkimKeySelector(ctx, oldDomain));
}

orvo::Result<PluginPtr> GetPlugin(const Context&, const std::string& name) {
  auto pool = pool::Pool.load();
  if (!pool) return Fail(common::trace::Error("unsupported plugin interface"));
  auto found = pool->Get(name, base::TypeSettingsDB);
  if (!found) return common::trace::Failure(found);
  auto p = std::dynamic_pointer_cast<Plugin>(*found);
  if (!p) return Fail(common::trace::Error("unsupported plugin interface"));
  return p;
}

}  // namespace orvo::plugins::settingsdb
