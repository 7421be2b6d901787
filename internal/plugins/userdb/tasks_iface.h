// What the background tasks ask of a user-directory provider. A provider
// plugin answers it beside Plugin.
#pragma once

#include <memory>
#include <string>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/userdb/iface.h"

namespace orvo::plugins::userdb {

class TasksPlugin {
 public:
  virtual ~TasksPlugin() = default;
  // Renames the mail domain in the provider's own data (nothing for a
  // directory that does not keep it).
  virtual orvo::Error RenameDomain(const common::Context& ctx, const std::string& sourceID,
                                   const std::string& oldDomain, const std::string& newDomain) = 0;
};

// The plugin as TasksPlugin; "unsupported plugin interface" when it is none.
orvo::Result<std::shared_ptr<TasksPlugin>> AsTasksPlugin(const PluginPtr& p);

}  // namespace orvo::plugins::userdb
