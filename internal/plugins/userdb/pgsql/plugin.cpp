#include "internal/plugins/userdb/pgsql/plugin.h"

#include "internal/plugins/userdb/settings.h"

namespace orvo::plugins::userdb::pgsql {

std::shared_ptr<pgsqlUserDB> GetPlugin() { return std::make_shared<pgsqlUserDB>(); }

Result<std::string> pgsqlUserDB::GetDesc(const common::Context&) { return std::string(PluginDesc); }

Result<std::string> pgsqlUserDB::GetName(const common::Context&) { return std::string(PluginName); }

Result<int64_t> pgsqlUserDB::GetPType(const common::Context&) { return base::TypeUserDB; }

std::shared_ptr<common::jsoncodec::Codable> pgsqlUserDB::GetEmptySettings() {
  auto p = std::make_shared<ConnParams>();
  p->Host = "localhost";
  p->Port = 5432;
  p->Db = "orvo_userdb";
  p->User = "orvo";
  p->MaxConn = 5;
  return p;
}

bool pgsqlUserDB::Init(const common::Context&) { return true; }

}  // namespace orvo::plugins::userdb::pgsql
