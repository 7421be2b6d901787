// The settings database on PostgreSQL: the plugin object that the plugin
// loading of every pass makes, its connection pool with the connection check
// and rebuild, and the operations of the settings-database interface.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/guarded.h"
#include "internal/common/helpers/maps/maps.h"
#include "internal/common/task.h"
#include "internal/common/trace/trace.h"
#include "internal/common/ttlcache/ttlcache.h"
#include "internal/plugins/base/cache_tasks.h"
#include "internal/plugins/base/plugin.h"
#include "internal/plugins/settingsdb/list_move.h"
#include "internal/plugins/settingsdb/pgsql/locks/locks.h"
#include "internal/plugins/settingsdb/plugin.h"

namespace orvo::plugins::settingsdb::pgsql {

inline constexpr std::string_view PluginName = "pgsqlSettingsDB";
inline constexpr std::string_view PluginDesc = "PostgreSQL settings database";

// "previous reconnect attempt failed. waiting reconnect timeout": the
// connection check during the back-off after a failed rebuild.
extern const orvo::Error ErrReconnectWait;
// An operation on the pool before Open made one.
extern const orvo::Error ErrNotOpen;

class pgsqlSettingsDb
    : public base::NamedPlugin<settingsdb::Plugin, PluginName, PluginDesc, base::TypeSettingsDB>,
      public ListMove {
 public:
  // A new ConnParams of settingsdb with the default connection values.
  std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() override;
  bool Init(const common::Context& ctx) override;

  // Validates the parameter map, connects, brings the schema up to date and
  // makes sure the settings document row exists.
  orvo::Error Open(const Context& ctx, const std::map<std::string, std::string>& params) override;
  // Closes the pool but keeps it: the next connection check rebuilds it.
  orvo::Error Close(const Context& ctx) override;
  // Tests parameters not in use yet with a pool of their own: connects and
  // creates and drops a table in one transaction.
  orvo::Error Check(const Context& ctx, const std::string& host, const std::string& db,
                    const std::string& user, const std::string& pass, int64_t port) override;
  orvo::Result<std::shared_ptr<ConnParams>> GetSettings(const std::string& unused) override;

  orvo::Error StoreSettings(const Context& ctx, const std::string& data) override;
  orvo::Result<std::string> LoadSettings(const Context& ctx) override;
  orvo::Result<Time> GetSettingsTS(const Context& ctx) override;

  orvo::Result<ClusterStatusData> GetClusterStatus(const Context& ctx) override;
  orvo::Error SetLastRestartTS(const Context& ctx) override;
  orvo::Error SetMultiStorageResetTime(const Context& ctx, const std::string& domain) override;
  orvo::Error SetRenamingProcesses(const Context& ctx, const RenamingProcesses& rp) override;
  orvo::Error SetSettingsDBParams(const Context& ctx, const config::SettingsDB& params) override;
  orvo::Error SetJWTSigningKey(const Context& ctx, const std::string& key) override;

  orvo::Result<bool> CheckAuthSessionExists(const Context& ctx, const std::string& email,
                                            const std::string& fingerprint) override;
  orvo::Result<int64_t> CountAuthSessions(const Context& ctx, const std::string& email) override;
  orvo::Result<types::AuthSession> CreateAuthSession(const Context& ctx, const std::string& email,
                                                     const std::string& fingerprint,
                                                     const std::string& passwordCrypted,
                                                     bool isAdmin, const std::string& ip) override;
  orvo::Error DeleteBGTaskFromQueue(const Context& ctx, const std::string& taskID) override;
  orvo::Error DeleteDkimKeySelector(const Context& ctx, const std::string& domain) override;
  orvo::Error DeleteEnabledCidrAccess(const Context& ctx, const std::string& domain) override;
  orvo::Error DeleteItemFromList(const Context& ctx, const std::string& list,
                                 const std::vector<std::string>& items) override;
  orvo::Error DeleteMigrationModeParams(const Context& ctx, const std::string& domain) override;
  DistributedLockResult DistributedLock(const Context& ctx, const std::string& label) override;
  orvo::Error DropAuthSessions(const Context& ctx, const std::string& email) override;
  orvo::Error DropExpiredAuthSessions(const Context& ctx) override;
  orvo::Result<BGTasksPage> GetBGTasksFromQueue(const Context& ctx,
                                                const types::Pagination& pagination) override;
  std::shared_ptr<BanList> GetBanList(const Context& ctx) override;
  orvo::Result<DkimKeySelector> GetDkimKeySelector(const Context& ctx,
                                                   const std::string& domain) override;
  orvo::Result<bool> GetEnabledCidrAccess(const Context& ctx, const std::string& domain) override;
  std::shared_ptr<FailedAuthList> GetFailedAuthList(const Context& ctx) override;
  orvo::Result<std::optional<Time>> GetItemListedAt(const Context& ctx, const std::string& list,
                                                    const std::string& item) override;
  orvo::Result<ItemsPage> GetListItems(const Context& ctx, const std::string& list,
                                       const std::optional<std::string>& search,
                                       std::optional<uint64_t> page,
                                       std::optional<uint64_t> size) override;
  orvo::Result<std::string> GetMigrationModeDomainByVirtualDomain(const Context& ctx,
                                                                  const std::string& vdom) override;
  orvo::Result<std::vector<std::string>> GetMigrationModeEmails(const Context& ctx,
                                                                const std::string& domain) override;
  orvo::Result<std::vector<std::string>> GetMigrationModeOtherServers(
      const Context& ctx, const std::string& domain) override;
  orvo::Result<std::optional<types::MigrationMode>> GetMigrationModeParams(
      const Context& ctx, const std::string& domain) override;
  orvo::Result<std::string> GetMigrationModeVirtualDomain(const Context& ctx,
                                                          const std::string& domain) override;
  orvo::Result<std::optional<types::State>> GetOrSetState(
      const Context& ctx, const std::string& name, const std::optional<boost::json::value>& data,
      const std::function<bool(const std::optional<types::State>&)>& needSet) override;
  orvo::Result<bool> ListContainsItem(const Context& ctx, const std::string& list,
                                      const std::string& item) override;
  orvo::Result<bool> LocalEmailInMigrationMode(const Context& ctx, const std::string& domain,
                                               const std::string& email) override;
  orvo::Result<bool> MigrationModeEnabledForDomain(const Context& ctx,
                                                   const std::string& domain) override;
  orvo::Result<std::optional<types::AuthSession>> PopAuthSession(
      const Context& ctx, const std::string& refreshToken) override;
  orvo::Error PutBGTasksToQueue(const Context& ctx, const std::string& method,
                                const std::string& moduleID,
                                const std::vector<boost::json::value>& tasksData) override;
  orvo::Error MoveItemToList(const Context& ctx, const std::string& from, const std::string& to,
                             const std::string& item) override;
  orvo::Error PutItemToList(const Context& ctx, const std::string& list,
                            const std::string& item) override;
  orvo::Error PutMigrationModeParams(const Context& ctx,
                                     const types::MigrationMode& params) override;
  orvo::Error RefreshListItemListedAt(const Context& ctx, const std::string& list,
                                      const std::string& item, Time ts) override;
  orvo::Error RegisterBGTaskQueueHandler(const Context& ctx, const std::string& moduleID,
                                         const std::string& method, TaskHandler handler,
                                         TaskHandler onDropHandler, uint64_t getBatchSize) override;
  orvo::Error MoveDkimKeySelector(const Context& ctx, const std::string& oldDomain,
                                  const std::string& newDomain) override;
  orvo::Error SetDkimKeySelector(const Context& ctx, const std::string& domain,
                                 const std::string& key, const std::string& selector) override;
  orvo::Error SetEnabledCidrAccess(const Context& ctx, const std::string& domain,
                                   bool enabled) override;
  DistributedLockResult WaitDistributedLock(const Context& ctx, const std::string& label) override;

  // Typed values of the legacy key-value table, each read through a cache
  // of 10 seconds. Texts are trimmed; list entries and list operands are also
  // freed of spaces and lower-cased, and entries left empty dropped.
  orvo::Error SetString(const Context& ctx, const std::string& name, const std::string& value);
  orvo::Error SetInt(const Context& ctx, const std::string& name, int64_t value);
  orvo::Error SetFloat(const Context& ctx, const std::string& name, double value);
  orvo::Error SetBool(const Context& ctx, const std::string& name, bool value);
  orvo::Error SetStringList(const Context& ctx, const std::string& name,
                            const std::vector<std::string>& values);
  orvo::Error SetIntList(const Context& ctx, const std::string& name,
                         const std::vector<int64_t>& values);
  orvo::Error SetFloatList(const Context& ctx, const std::string& name,
                           const std::vector<double>& values);
  orvo::Result<std::string> GetString(const Context& ctx, const std::string& name);
  orvo::Result<int64_t> GetInt(const Context& ctx, const std::string& name);
  orvo::Result<double> GetFloat(const Context& ctx, const std::string& name);
  orvo::Result<bool> GetBool(const Context& ctx, const std::string& name);
  orvo::Result<std::vector<std::string>> GetStringList(const Context& ctx, const std::string& name);
  orvo::Result<std::vector<int64_t>> GetIntList(const Context& ctx, const std::string& name);
  orvo::Result<std::vector<double>> GetFloatList(const Context& ctx, const std::string& name);
  orvo::Error Del(const Context& ctx, const std::string& name);
  orvo::Error StrListAppend(const Context& ctx, const std::string& name, const std::string& value);
  orvo::Error IntListAppend(const Context& ctx, const std::string& name, int64_t value);
  orvo::Error FloatListAppend(const Context& ctx, const std::string& name, double value);
  orvo::Error StrListExclude(const Context& ctx, const std::string& name, const std::string& value);
  orvo::Error IntListExclude(const Context& ctx, const std::string& name, int64_t value);
  orvo::Error FloatListExclude(const Context& ctx, const std::string& name, double value);
  // A read error goes to the debug log and answers false.
  bool StrListContains(const Context& ctx, const std::string& name, const std::string& value);
  bool IntListContains(const Context& ctx, const std::string& name, int64_t value);
  bool FloatListContains(const Context& ctx, const std::string& name, double value);

  // The number of queued rows of one kind.
  orvo::Result<int64_t> CountTasks(const Context& ctx, const std::string& method,
                                   const std::string& moduleID);

 protected:
  using Pool = common::dbi::pgpool::Pool;

  // The connection check: pings the pool and, after a failure that is not
  // the caller's cancellation or a time-out, rebuilds it, at most once per
  // reconnectAfter.
  orvo::Error ping(const Context& ctx);
  // Makes a new pool from connString, migrates and pings it. The caller
  // holds reconnectMutex.
  orvo::Error connect(const Context& ctx);
  // The pool in use, or ErrNotOpen before the first connection.
  orvo::Result<std::shared_ptr<Pool>> currentPool() const;
  // f(pool) on the pool in use; no pool or f's failure is traced at the
  // call site. f returns an Error or a Result.
  template <class F>
  auto withPool(F&& f, std::source_location loc = std::source_location::current()) const {
    return common::trace::WithValue(
        currentPool(), [&](const std::shared_ptr<Pool>& p) { return f(*p); }, loc);
  }
  // The connection check, then withPool(f).
  template <class F>
  auto withCheckedPool(const Context& ctx, F&& f,
                       std::source_location loc = std::source_location::current()) {
    using R = decltype(withPool(f));
    if (auto err = ping(ctx)) {
      if constexpr (std::is_same_v<R, orvo::Error>)
        return R(common::trace::Trace(err, loc));
      else
        return R(common::trace::Failure(err, loc));
    }
    return withPool(f, loc);
  }
  // The processing loop of one registered task handler, until ctx ends.
  void TaskProcessor(const Context& ctx, const std::string& method, const std::string& moduleID,
                     const TaskHandler& handler, uint64_t batchSize);

  // Replaced only under reconnectMutex; read by any task.
  orvo::common::AtomicShared<Pool> pool;
  orvo::common::AtomicShared<ConnParams> cfg;
  // How every later connection is made, built by Open.
  common::dbi::pgpool::Config connString;
  // Set when the last rebuild failed, with its time; under reconnectMutex.
  bool badConnection = false;
  std::chrono::steady_clock::time_point badConnectionLastTime{};

  // Task handlers by "method|module".
  common::helpers::maps::SyncMap<std::string, TaskHandler> taskHandlers;
  common::helpers::maps::SyncMap<std::string, TaskHandler> taskOnDropHandlers;

  template <class V>
  using Cache = common::ttlcache::Cache<std::string, V>;

  // Serialises the first connection and every rebuild of the pool.
  std::mutex reconnectMutex;
  std::chrono::steady_clock::duration reconnectAfter{};

  // Setting name to value, each entry for 10 seconds from its write.
  std::unique_ptr<Cache<std::string>> stringCache;
  std::unique_ptr<Cache<std::vector<std::string>>> stringListCache;
  std::unique_ptr<Cache<int64_t>> intCache;
  std::unique_ptr<Cache<std::vector<int64_t>>> intListCache;
  std::unique_ptr<Cache<double>> floatCache;
  std::unique_ptr<Cache<std::vector<double>>> floatListCache;
  std::unique_ptr<Cache<bool>> boolCache;

  // Declared after the caches: it stops and joins their loops first.
  std::unique_ptr<base::CacheTasks> cacheTasks;

  // The keep-alive tasks of the locks taken through this plugin; each ends
  // with the context its lock was taken under, at its release, or when the
  // plugin goes.
  locks::Tasks lockTasks;

  // One processing loop per registered task handler; each ends with the
  // context it was registered under.
  common::TaskGroup taskProcessors;
};

// A new, empty plugin object.
std::shared_ptr<pgsqlSettingsDb> GetPlugin();

}  // namespace orvo::plugins::settingsdb::pgsql
