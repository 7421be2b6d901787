#include "internal/plugins/smtpqueue/pgsql/plugin.h"

#include "config/sys.h"
#include "internal/plugins/smtpqueue/settings.h"

namespace orvo::plugins::smtpqueue::pgsql {

std::shared_ptr<pgsqlQ> GetPlugin() { return std::make_shared<pgsqlQ>(); }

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
  nodeId = config::Cfg.Read([](const config::systemConfig& c) { return c.NodeID; });
  return true;
}

}  // namespace orvo::plugins::smtpqueue::pgsql
