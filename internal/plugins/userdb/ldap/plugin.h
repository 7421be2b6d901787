// The LDAP user directory: the plugin object that the plugin loading of
// every pass makes, and its base operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/plugins/base/plugin.h"

namespace orvo::plugins::userdb::ldap {

inline constexpr std::string_view PluginName = "ldapUserDB";
inline constexpr std::string_view PluginDesc = "LDAP User DB";

class ldapUserDB : public base::Plugin {
 public:
  Result<std::string> GetDesc(const common::Context& ctx) override;
  // A new LdapConnectionParams with the default cache lifetimes and TLS
  // minimum; every other field empty.
  std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() override;
  Result<std::string> GetName(const common::Context& ctx) override;
  Result<int64_t> GetPType(const common::Context& ctx) override;
  bool Init(const common::Context& ctx) override;
};

// A new, empty plugin object.
std::shared_ptr<ldapUserDB> GetPlugin();

}  // namespace orvo::plugins::userdb::ldap
