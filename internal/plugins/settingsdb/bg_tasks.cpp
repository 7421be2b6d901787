/*
 * Loads the current settings plugin and compares its name; no plugin or a failed GetName means
 * false.
 */
#include "internal/plugins/settingsdb/bg_tasks.h"

#include "internal/plugins/settingsdb/plugin.h"

namespace orvo::plugins::settingsdb {

bool BgTasksQueueEnabled(const common::Context& ctx) {
  auto s = Settings.load();
  if (!s) return false;
  auto name = s->GetName(ctx);
  return name && *name != "sqliteSettingsDB";
}

}  // namespace orvo::plugins::settingsdb
