// The PostgreSQL mail storage: the plugin object that the plugin loading of
// every pass makes, and the facets of the storage interface it answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/common/ttlcache/ttlcache.h"
#include "internal/plugins/base/cache_tasks.h"
#include "internal/plugins/base/plugin.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/mailstorage/pgsql2/datamigrate/datamigrate.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/plugins/mailstorage/settings.h"

namespace orvo::plugins::mailstorage::pgsql2 {

inline constexpr std::string_view PluginName = "pgStorage";
inline constexpr std::string_view PluginDesc = "PostgreSQL mail storage v2";
// The root of the plugin's keys in the settings database.
inline constexpr std::string_view KeyRoot = "plugins|2|pgStorage";

class pgStorage
    : public base::NamedPlugin<base::Plugin, PluginName, PluginDesc, base::TypeMailStorage>,
      public Mailboxes,
      public Registry,
      public StorageSettings,
      public Rules,
      public Counters,
      public CIDRAccess {
 public:
  // The default entry with "pgStorage".
  std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() override;
  // Makes the pool registry and the caches; connects nothing.
  bool Init(const Context& ctx) override;

  orvo::Error PrepareInbox(const Context& ctx, const std::string& mailDomain,
                           const std::string& email) override;
  orvo::Result<bool> IsMailboxArchived(const Context& ctx, const std::string& domain,
                                       const std::string& email) override;
  orvo::Error SetMailboxArchived(const Context& ctx, const std::string& domain,
                                 const std::string& email, bool archive) override;
  std::string GetPrefix(const std::string& s) override;

  orvo::Result<Page<types::Mbox>> GetMailboxes(const Context& ctx, const std::string& domain,
                                               const std::string& accessKey,
                                               const types::Pagination& pagi) override;
  orvo::Result<MboxCount> GetMboxCount(const Context& ctx, const std::string& mailDomain) override;
  orvo::Result<MboxInfo> GetMboxInfo(const Context& ctx, const std::string& domain,
                                     const std::string& email) override;
  orvo::Error ChangeMultiStorageAccessKey(const Context& ctx, const std::string& domain,
                                          const std::string& oldKey,
                                          const std::string& newKey) override;

  orvo::Error CheckSettings(const Context& ctx,
                            const std::shared_ptr<common::jsoncodec::Codable>& config) override;
  orvo::Result<std::int64_t> GetDefaultQuota(const std::string& mailDomain) override;
  orvo::Result<std::string> GetHost(const std::string& domain) override;
  orvo::Result<std::shared_ptr<types::SmartHost>> GetSmartHost(
      const std::string& mailDomain) override;
  orvo::Result<std::int64_t> GetTrashAdditionalQuota(const std::string& domain) override;
  bool StorageNotReady(const Context& ctx, const std::string& domain) override;
  void ResetStorageConns(const std::string& domain) override;

  // rules_facet.cpp
  orvo::Result<std::vector<types::RuleStruct>> GetParsedGlobalRules(
      const Context& ctx, const std::string& domain) override;
  orvo::Error SaveGlobalRules(const Context& ctx, const std::string& domain,
                              const std::vector<types::RuleStruct>& rules) override;
  orvo::Result<std::vector<types::RuleStruct>> GetParsedOutgoingGlobalRules(
      const Context& ctx, const std::string& domain) override;
  orvo::Error SaveOutgoingGlobalRules(const Context& ctx, const std::string& domain,
                                      const std::vector<types::RuleStruct>& rules) override;

  // counters_facet.cpp
  orvo::Error IncDailySentMsgCount(const Context& ctx, const std::string& domain,
                                   const std::string& email, std::int64_t internalCount,
                                   std::int64_t externalCount) override;
  orvo::Result<std::int64_t> GetInternalDailySentMsgCount(const Context& ctx,
                                                          const std::string& domain,
                                                          const std::string& email) override;
  orvo::Result<std::int64_t> GetExternalDailySentMsgCount(const Context& ctx,
                                                          const std::string& domain,
                                                          const std::string& email) override;
  orvo::Error ResetDailySentMsgCount(const Context& ctx, const std::string& domain) override;

  // cidr_facet.cpp
  orvo::Error AddUpdateCIDRAccessPool(const Context& ctx, const std::string& domain,
                                      const types::CIDRAccessPool& pool) override;
  orvo::Error DeleteCIDRAccessPool(const Context& ctx, const std::string& domain,
                                   std::int64_t id) override;
  orvo::Result<Page<types::CIDRAccessPool>> GetCIDRAccessPoolsList(
      const Context& ctx, const std::string& domain, const types::Pagination& pagi) override;
  orvo::Error AddCIDRAccessPolicy(const Context& ctx, const std::string& domain,
                                  const types::CIDRAccessPolicy& policy) override;
  orvo::Error DeleteCIDRAccessPolicy(const Context& ctx, const std::string& domain,
                                     const std::string& group) override;
  orvo::Result<Page<types::CIDRAccessPolicy>> GetCIDRAccessPolicyList(
      const Context& ctx, const std::string& domain, const types::Pagination& pagi) override;
  orvo::Result<std::vector<std::string>> GetCIDRUsedGroups(const Context& ctx,
                                                           const std::string& domain) override;
  orvo::Result<std::map<std::string, std::vector<common::util::Prefix>>> GetCIDRAccessAllIPs(
      const Context& ctx, const std::string& domain) override;

  // The registry of the pass's database pools; null before Init.
  std::shared_ptr<pool::Pool> Pools() const { return pools; }

  // Starts the domain's background data migration when one is due; called
  // after every successful open of a mailbox, never waits for the run.
  void StartDataMigration(const Context& ctx, const std::string& domain);

 protected:
  orvo::Result<std::shared_ptr<pool::Pool>> Ready() const;

  // Drops the domain's parsed CIDR view after a change of its pools or
  // policies.
  void CIDRChanged(const std::string& domain);

  std::shared_ptr<pool::Pool> pools;
  // The clock of the caches made by Init; the steady clock when empty.
  std::function<common::ttlcache::Clock::time_point()> cacheClock;
  // Mail domain to its groups' networks, each entry for 30 seconds.
  std::unique_ptr<common::ttlcache::Cache<std::string,
                                          std::map<std::string, std::vector<common::util::Prefix>>>>
      cidrIpCache;
  // Counts the CIDR changes, so that a view read while one was made is not
  // kept; the mutex orders storing a view against dropping one.
  std::mutex cidrMu;
  std::uint64_t cidrChanges = 0;
  // Table prefix to flag: the mailbox's defaults were made within the last
  // hour in this process.
  std::unique_ptr<common::ttlcache::Cache<std::string, bool>> inboxDefaultsCache;
  // Declared after the caches: it stops and joins their loops first.
  std::unique_ptr<base::CacheTasks> cacheTasks;
  // Declared last: its runs are waited for first.
  std::unique_ptr<datamigrate::Migrator> dataMigrator;
};

// A new, empty plugin object.
std::shared_ptr<pgStorage> GetPlugin();

}  // namespace orvo::plugins::mailstorage::pgsql2
