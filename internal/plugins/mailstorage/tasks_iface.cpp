/*
 * Looks up mail storage plugins by domain and narrows them to TasksPlugin, adding a trace at each
 * step that fails.
 */
#include "internal/plugins/mailstorage/tasks_iface.h"

#include "internal/common/trace/trace.h"

namespace orvo::plugins::mailstorage {

namespace trace = common::trace;

orvo::Result<TasksPluginPtr> AsTasksPlugin(const PluginPtr& p) {
  // The cast shares ownership with p and also gives null for an empty p, which then ends in the
  // same error.
  auto t = std::dynamic_pointer_cast<TasksPlugin>(p);
  if (!t) return Fail(trace::Error("unsupported plugin interface"));
  return t;
}

orvo::Result<TasksPluginPtr> GetTasksPlugin(const std::string& domain) {
  auto p = GetPlugin(domain);
  if (!p) return Fail(trace::Trace(p.error()));
  auto t = AsTasksPlugin(*p);
  if (!t) return Fail(trace::Trace(t.error()));
  return t;
}

orvo::Result<std::map<std::string, PluginPtr>> GetPlugins() {
  std::map<std::string, PluginPtr> out;
  for (const auto& domain : GetLocalDomains()) {
    auto p = GetPlugin(domain);
    // A failure drops the plugins gathered so far, so the caller gets no partial map.
    if (!p) return Fail(trace::Trace(p.error()));
    out[domain] = *p;
  }
  return out;
}

}  // namespace orvo::plugins::mailstorage
