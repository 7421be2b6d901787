// The PostgreSQL user directory: the plugin object that the plugin loading
// of every pass makes, and its base operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/plugins/base/plugin.h"

namespace orvo::plugins::userdb::pgsql {

inline constexpr std::string_view PluginName = "pgsqlUserDB";
inline constexpr std::string_view PluginDesc = "PostgreSQL User DB";

class pgsqlUserDB : public base::Plugin {
 public:
  Result<std::string> GetDesc(const common::Context& ctx) override;
  // A new ConnParams of userdb with the default connection values; the
  // provider fields stay empty for the settings document to fill.
  std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() override;
  Result<std::string> GetName(const common::Context& ctx) override;
  Result<int64_t> GetPType(const common::Context& ctx) override;
  // Connects to nothing: a provider's pool is made at its first use.
  bool Init(const common::Context& ctx) override;
};

// A new, empty plugin object.
std::shared_ptr<pgsqlUserDB> GetPlugin();

}  // namespace orvo::plugins::userdb::pgsql
