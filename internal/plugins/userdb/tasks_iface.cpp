/*
 * Casts at run time, sharing ownership with the caller's pointer; a null plugin gets the same
 * error as an unsuitable one.
 */
#include "internal/plugins/userdb/tasks_iface.h"

#include "internal/common/trace/trace.h"

namespace orvo::plugins::userdb {

orvo::Result<std::shared_ptr<TasksPlugin>> AsTasksPlugin(const PluginPtr& p) {
  auto t = std::dynamic_pointer_cast<TasksPlugin>(p);
  if (!t) return Fail(common::trace::Error("unsupported plugin interface"));
  return t;
}

}  // namespace orvo::plugins::userdb
