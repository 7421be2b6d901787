// What every plugin answers, whatever its kind: the user directories, the
// mail storage, the SMTP queue and the settings database are each reached
// through a plugin object that also implements the interface of its kind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/settings_v2/base/plugin_types.h"

namespace orvo::common::jsoncodec {
class Codable;
}

namespace orvo::plugins::base {

// Plugin types, as stored in the settings and passed to every lookup.
using settings_v2::base::TypeMailStorage;
using settings_v2::base::TypeSettingsDB;
using settings_v2::base::TypeSmtpQueue;
using settings_v2::base::TypeUserDB;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual Result<std::string> GetDesc(const common::Context& ctx) = 0;
  // A new settings record of the plugin's kind with the plugin's defaults;
  // the settings tree reads a stored element into it.
  virtual std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() = 0;
  virtual Result<std::string> GetName(const common::Context& ctx) = 0;
  virtual Result<int64_t> GetPType(const common::Context& ctx) = 0;
  // Prepares the in-memory state for the pass; tasks it starts end with ctx.
  // It does not connect to a database.
  virtual bool Init(const common::Context& ctx) = 0;
};

using PluginPtr = std::shared_ptr<Plugin>;

// The name, description and type of a plugin, held once: a plugin class
// derives from NamedPlugin<its interface, PluginName, PluginDesc, its type>
// instead of writing the three answers itself.
template <class Iface, const std::string_view& Name, const std::string_view& Desc, int64_t PType>
class NamedPlugin : public Iface {
 public:
  Result<std::string> GetDesc(const common::Context&) override { return std::string(Desc); }
  Result<std::string> GetName(const common::Context&) override { return std::string(Name); }
  Result<int64_t> GetPType(const common::Context&) override { return PType; }
};

}  // namespace orvo::plugins::base
