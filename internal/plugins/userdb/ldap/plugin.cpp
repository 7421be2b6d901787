#include "internal/plugins/userdb/ldap/plugin.h"

#include "internal/plugins/userdb/settings.h"

namespace orvo::plugins::userdb::ldap {

std::shared_ptr<ldapUserDB> GetPlugin() { return std::make_shared<ldapUserDB>(); }

Result<std::string> ldapUserDB::GetDesc(const common::Context&) { return std::string(PluginDesc); }

Result<std::string> ldapUserDB::GetName(const common::Context&) { return std::string(PluginName); }

Result<int64_t> ldapUserDB::GetPType(const common::Context&) { return base::TypeUserDB; }

std::shared_ptr<common::jsoncodec::Codable> ldapUserDB::GetEmptySettings() {
  auto p = std::make_shared<LdapConnectionParams>();
  p->CacheTTL = 10;
  p->GALCacheTTL = 1440;
  p->ConnectTLSMinVer = "1.3";
  return p;
}

bool ldapUserDB::Init(const common::Context&) { return true; }

}  // namespace orvo::plugins::userdb::ldap
