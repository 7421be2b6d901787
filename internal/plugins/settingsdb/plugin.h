// The settings database: the one PostgreSQL database that all nodes of a
// cluster share. Every subsystem reaches it through Plugin; Settings is the
// plugin opened for the current pass of the main loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "config/sys.h"
#include "internal/common/context.h"
#include "internal/common/guarded.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/base/plugin.h"
#include "internal/plugins/settingsdb/cluster_status.h"
#include "internal/plugins/settingsdb/conn_params.h"
#include "internal/types/directory.h"
#include "internal/types/tasks.h"

namespace orvo::plugins::settingsdb {

using common::Context;

// Releases a distributed lock; calling it again does nothing.
using UnlockFunc = std::function<void()>;
// The handler and the on-drop handler of a background task method.
using TaskHandler = std::function<orvo::Error(const Context&, const types::BGTask&)>;
// The progress callback of a long task: percent done and an error text.
using SetProgressFunc =
    std::function<orvo::Error(const Context&, double percent, const std::string& errText)>;

// A page of a list and the number of entries in all pages.
struct ItemsPage {
  std::vector<std::string> Items;
  int64_t Total = 0;
};

struct BGTasksPage {
  std::vector<types::BGTask> Tasks;
  int64_t Total = 0;
};

struct DkimKeySelector {
  std::string Key;
  std::string Selector;
};

// What a lock attempt gives. When the lock was taken: the release function,
// and the lease, a context under which the holder does its work: it ends when
// the lock is released, when the context the lock was taken under ends, and
// when the lease is lost because it could not be renewed in time, so that a
// holder never works on once another node may take the lock.
struct DistributedLockResult {
  UnlockFunc Unlock;
  bool Successful = false;
  std::optional<Context> Lease;
};

// Banned client addresses of the whole cluster.
class BanList {
 public:
  virtual ~BanList() = default;
  virtual orvo::Error BanOrUpdateBanTime(const Context& ctx, const std::string& ip) = 0;
  virtual orvo::Error CleanExpired(const Context& ctx, int64_t ttlSeconds) = 0;
  virtual orvo::Result<ItemsPage> GetBannedPage(const Context& ctx, const std::string& search,
                                                int64_t pageNum, int64_t pageSize) = 0;
  virtual orvo::Result<bool> IsBanned(const Context& ctx, const std::string& ip) = 0;
  virtual orvo::Error UnBan(const Context& ctx, const std::string& ip) = 0;
  virtual orvo::Error UnBanContains(const Context& ctx, const std::string& substring,
                                    int64_t pageNum, int64_t pageSize) = 0;
};

// Failed logins per client address.
class FailedAuthList {
 public:
  virtual ~FailedAuthList() = default;
  virtual orvo::Error CleanExpired(const Context& ctx, int64_t ttlSeconds) = 0;
  virtual orvo::Result<int64_t> IncreaseCount(const Context& ctx, const std::string& ip) = 0;
  virtual orvo::Error Remove(const Context& ctx, const std::string& ip) = 0;
};

// The storage interface of the settings database, besides the base
// operations every plugin answers. Safe for any number of tasks at once.
class Plugin : public base::Plugin {
 public:
  virtual orvo::Error Check(const Context& ctx, const std::string& host, const std::string& db,
                            const std::string& user, const std::string& pass, int64_t port) = 0;
  virtual orvo::Result<bool> CheckAuthSessionExists(const Context& ctx, const std::string& email,
                                                    const std::string& fingerprint) = 0;
  virtual orvo::Error Close(const Context& ctx) = 0;
  virtual orvo::Result<int64_t> CountAuthSessions(const Context& ctx, const std::string& email) = 0;
  virtual orvo::Result<types::AuthSession> CreateAuthSession(
      const Context& ctx, const std::string& email, const std::string& fingerprint,
      const std::string& passwordCrypted, bool isAdmin, const std::string& ip) = 0;
  virtual orvo::Error DeleteBGTaskFromQueue(const Context& ctx, const std::string& taskID) = 0;
  virtual orvo::Error DeleteDkimKeySelector(const Context& ctx, const std::string& domain) = 0;
  virtual orvo::Error DeleteEnabledCidrAccess(const Context& ctx, const std::string& domain) = 0;
  virtual orvo::Error DeleteItemFromList(const Context& ctx, const std::string& list,
                                         const std::vector<std::string>& items) = 0;
  virtual orvo::Error DeleteMigrationModeParams(const Context& ctx, const std::string& domain) = 0;
  virtual DistributedLockResult DistributedLock(const Context& ctx, const std::string& label) = 0;
  virtual orvo::Error DropAuthSessions(const Context& ctx, const std::string& email) = 0;
  virtual orvo::Error DropExpiredAuthSessions(const Context& ctx) = 0;
  virtual orvo::Result<BGTasksPage> GetBGTasksFromQueue(const Context& ctx,
                                                        const types::Pagination& pagination) = 0;
  virtual std::shared_ptr<BanList> GetBanList(const Context& ctx) = 0;
  virtual orvo::Result<ClusterStatusData> GetClusterStatus(const Context& ctx) = 0;
  // GetDesc of the base interface.
  virtual orvo::Result<DkimKeySelector> GetDkimKeySelector(const Context& ctx,
                                                           const std::string& domain) = 0;
  // GetEmptySettings of the base interface.
  virtual orvo::Result<bool> GetEnabledCidrAccess(const Context& ctx,
                                                  const std::string& domain) = 0;
  virtual std::shared_ptr<FailedAuthList> GetFailedAuthList(const Context& ctx) = 0;
  virtual orvo::Result<std::optional<Time>> GetItemListedAt(const Context& ctx,
                                                            const std::string& list,
                                                            const std::string& item) = 0;
  virtual orvo::Result<ItemsPage> GetListItems(const Context& ctx, const std::string& list,
                                               const std::optional<std::string>& search,
                                               std::optional<uint64_t> page,
                                               std::optional<uint64_t> size) = 0;
  virtual orvo::Result<std::string> GetMigrationModeDomainByVirtualDomain(
      const Context& ctx, const std::string& vdom) = 0;
  virtual orvo::Result<std::vector<std::string>> GetMigrationModeEmails(
      const Context& ctx, const std::string& domain) = 0;
  virtual orvo::Result<std::vector<std::string>> GetMigrationModeOtherServers(
      const Context& ctx, const std::string& domain) = 0;
  virtual orvo::Result<std::optional<types::MigrationMode>> GetMigrationModeParams(
      const Context& ctx, const std::string& domain) = 0;
  virtual orvo::Result<std::string> GetMigrationModeVirtualDomain(const Context& ctx,
                                                                  const std::string& domain) = 0;
  // GetName of the base interface.
  // data: the value to store as JSON text (a JSON null is stored as the text
  // "null"), or none for SQL null. needSet decides from the state read
  // whether to write; without it nothing is written.
  virtual orvo::Result<std::optional<types::State>> GetOrSetState(
      const Context& ctx, const std::string& name, const std::optional<boost::json::value>& data,
      const std::function<bool(const std::optional<types::State>&)>& needSet) = 0;
  // GetPType of the base interface.
  // The connection settings in force; none before Open.
  virtual orvo::Result<std::shared_ptr<ConnParams>> GetSettings(const std::string& unused) = 0;
  virtual orvo::Result<Time> GetSettingsTS(const Context& ctx) = 0;
  // Init of the base interface.
  virtual orvo::Result<bool> ListContainsItem(const Context& ctx, const std::string& list,
                                              const std::string& item) = 0;
  virtual orvo::Result<std::string> LoadSettings(const Context& ctx) = 0;
  virtual orvo::Result<bool> LocalEmailInMigrationMode(const Context& ctx,
                                                       const std::string& domain,
                                                       const std::string& email) = 0;
  // The old domain's DKIM key and selector stored for the new domain and
  // deleted for the old one; nothing when the old domain has no key. A
  // plugin with transactions does both or neither.
  virtual orvo::Error MoveDkimKeySelector(const Context& ctx, const std::string& oldDomain,
                                          const std::string& newDomain);
  virtual orvo::Result<bool> MigrationModeEnabledForDomain(const Context& ctx,
                                                           const std::string& domain) = 0;
  virtual orvo::Error Open(const Context& ctx,
                           const std::map<std::string, std::string>& params) = 0;
  virtual orvo::Result<std::optional<types::AuthSession>> PopAuthSession(
      const Context& ctx, const std::string& refreshToken) = 0;
  virtual orvo::Error PutBGTasksToQueue(const Context& ctx, const std::string& method,
                                        const std::string& moduleID,
                                        const std::vector<boost::json::value>& tasksData) = 0;
  virtual orvo::Error PutItemToList(const Context& ctx, const std::string& list,
                                    const std::string& item) = 0;
  virtual orvo::Error PutMigrationModeParams(const Context& ctx,
                                             const types::MigrationMode& params) = 0;
  virtual orvo::Error RefreshListItemListedAt(const Context& ctx, const std::string& list,
                                              const std::string& item, Time ts) = 0;
  virtual orvo::Error RegisterBGTaskQueueHandler(const Context& ctx, const std::string& moduleID,
                                                 const std::string& method, TaskHandler handler,
                                                 TaskHandler onDropHandler,
                                                 uint64_t getBatchSize) = 0;
  virtual orvo::Error SetDkimKeySelector(const Context& ctx, const std::string& domain,
                                         const std::string& key, const std::string& selector) = 0;
  virtual orvo::Error SetEnabledCidrAccess(const Context& ctx, const std::string& domain,
                                           bool enabled) = 0;
  virtual orvo::Error SetJWTSigningKey(const Context& ctx, const std::string& key) = 0;
  virtual orvo::Error SetLastRestartTS(const Context& ctx) = 0;
  virtual orvo::Error SetMultiStorageResetTime(const Context& ctx, const std::string& domain) = 0;
  virtual orvo::Error SetRenamingProcesses(const Context& ctx, const RenamingProcesses& rp) = 0;
  virtual orvo::Error SetSettingsDBParams(const Context& ctx, const config::SettingsDB& params) = 0;
  virtual orvo::Error StoreSettings(const Context& ctx, const std::string& data) = 0;
  // Blocks until the lock is taken or ctx ends (not taken).
  virtual DistributedLockResult WaitDistributedLock(const Context& ctx,
                                                    const std::string& label) = 0;
};

using PluginPtr = std::shared_ptr<Plugin>;

// The plugin of the current pass; none when the node has no settings
// database. Written by the settings load of a pass before its engines start.
extern orvo::common::AtomicShared<Plugin> Settings;

// The settings-database plugin registered in the plugin pool under name.
orvo::Result<PluginPtr> GetPlugin(const Context& ctx, const std::string& name);

}  // namespace orvo::plugins::settingsdb
