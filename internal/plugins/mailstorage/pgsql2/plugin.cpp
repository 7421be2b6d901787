#include "internal/plugins/mailstorage/pgsql2/plugin.h"

#include "internal/common/util/tools/tools.h"

namespace orvo::plugins::mailstorage::pgsql2 {

std::shared_ptr<StorageParams> EmptyParams(std::string_view pluginName) {
  auto p = std::make_shared<StorageParams>();
  p->PluginName = pluginName;
  p->AccessKey = common::util::tools::GenRandomString(8);
  p->MailboxDistributionPattern = "*";
  p->Host = "localhost";
  p->Port = 5432;
  p->MboxesDb = "orvo_mailboxes";
  p->User = "orvo";
  p->MaxConn = 40;
  p->DefaultUserQuota = 51200;
  p->TrashAdditionalQuota = 100;
  p->QuotaNotifyThreshold = 90;
  p->StorageNotReady = true;
  p->Archive = "Архив";
  p->Drafts = "Черновики";
  p->Junk = "Спам";
  p->Sent = "Отправленные";
  p->Trash = "Корзина";
  p->Recovery = "__RECOVERY__";
  p->SharedRoot = "Общие папки";
  return p;
}

std::shared_ptr<pgStorage> GetPlugin() { return std::make_shared<pgStorage>(); }

Result<std::string> pgStorage::GetDesc(const common::Context&) { return std::string(PluginDesc); }

Result<std::string> pgStorage::GetName(const common::Context&) { return std::string(PluginName); }

Result<int64_t> pgStorage::GetPType(const common::Context&) { return base::TypeMailStorage; }

std::shared_ptr<common::jsoncodec::Codable> pgStorage::GetEmptySettings() {
  return EmptyParams(PluginName);
}

bool pgStorage::Init(const common::Context& ctx) {
  cacheTasks.reset();
  inboxDefaultsCache =
      std::make_unique<common::ttlcache::Cache<std::string, bool>>(common::ttlcache::Options{
          .TTL = std::chrono::hours(1), .DisableTouchOnHit = true, .Now = {}});
  cacheTasks = std::make_unique<base::CacheTasks>();
  cacheTasks->Run(ctx, *inboxDefaultsCache);
  return true;
}

}  // namespace orvo::plugins::mailstorage::pgsql2
