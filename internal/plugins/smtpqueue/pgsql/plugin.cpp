#include "internal/plugins/smtpqueue/pgsql/plugin.h"

#include "config/sys.h"
#include "internal/plugins/smtpqueue/settings.h"

namespace orvo::plugins::smtpqueue::pgsql {

std::shared_ptr<pgsqlQ> GetPlugin() { return std::make_shared<pgsqlQ>(); }

Result<std::string> pgsqlQ::GetDesc(const common::Context&) { return std::string(PluginDesc); }

Result<std::string> pgsqlQ::GetName(const common::Context&) { return std::string(PluginName); }

Result<int64_t> pgsqlQ::GetPType(const common::Context&) { return base::TypeSmtpQueue; }

std::shared_ptr<common::jsoncodec::Codable> pgsqlQ::GetEmptySettings() {
  auto p = std::make_shared<ConnParams>();
  p->PluginName = PluginName;
  p->Host = "localhost";
  p->Port = 5432;
  p->Db = "orvo_queue";
  p->User = "orvo";
  p->MaxConn = 5;
  p->MaxQueueItems = 20;
  return p;
}

bool pgsqlQ::Init(const common::Context&) {
  reconnectAfter = std::chrono::seconds(5);
  std::shared_lock lk(config::CfgMx);
  nodeId = config::Cfg.NodeID;
  return true;
}

}  // namespace orvo::plugins::smtpqueue::pgsql
