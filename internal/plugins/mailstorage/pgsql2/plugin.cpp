/*
 * Sets up the storage plugin and answers the administrative calls on its mailboxes. Init builds
 * the connection pools, the caches and the background workers, and has to run before any call that
 * needs a database. Those calls first obtain the pools through Ready, then turn the address into
 * its registry form and table prefix where one mailbox is meant, and leave the queries to the sql
 * functions. The simple getters for quotas, hosts and readiness read the domain's settings instead
 * and work without the pools.
 */
#include "internal/plugins/mailstorage/pgsql2/plugin.h"

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/tools/tools.h"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace orvo::plugins::mailstorage::pgsql2 {

namespace trace = common::trace;

namespace {

// The registry form of an address, and its table prefix.
struct Box {
  std::string address;
  std::string prefix;
};
// The prefix is computed from the address SplitEmail returns, not from the raw input. Spellings
// that it reduces to the same address therefore lead to the same set of tables.
Box BoxOf(const std::string& email) {
  auto address = common::util::tools::SplitEmail(email).Email;
  return {address, tools::GetPrefix(address)};
}

}  // namespace

// Each call makes a separate, uninitialised plugin; until Init has run on it, Ready returns an
// error.
std::shared_ptr<pgStorage> GetPlugin() { return std::make_shared<pgStorage>(); }

std::shared_ptr<common::jsoncodec::Codable> pgStorage::GetEmptySettings() {
  return settings::EmptyParams(PluginName);
}

bool pgStorage::Init(const Context& ctx) {
  // On a repeated Init the old workers are destroyed before the pools and caches are replaced.
  // cacheTasks in particular was handed the two cache objects, so it has to go before they do.
  dataMigrator.reset();
  cacheTasks.reset();
  exporter.reset();
  deleter.reset();
  // Shared ownership lets a running job, such as a mailbox move, keep the old pools alive when
  // Init replaces them here.
  pools = std::make_shared<pool::Pool>(ctx);
  cidrIpCache = std::make_unique<decltype(cidrIpCache)::element_type>(common::ttlcache::Options{
      .TTL = common::ttlcache::DefaultTTL, .DisableTouchOnHit = true, .Now = cacheClock});
  exporter = std::make_unique<maildirexport::Exporter>(ctx);
  deleter = std::make_unique<Deleter>(ctx);
  inboxDefaultsCache =
      std::make_unique<common::ttlcache::Cache<std::string, bool>>(common::ttlcache::Options{
          .TTL = std::chrono::hours(1), .DisableTouchOnHit = true, .Now = cacheClock});
  cacheTasks = std::make_unique<base::CacheTasks>();
  // Both caches must exist by now, because their pointers are dereferenced here.
  cacheTasks->Run(ctx, *cidrIpCache);
  cacheTasks->Run(ctx, *inboxDefaultsCache);
  dataMigrator = std::make_unique<datamigrate::Migrator>(ctx);
  return true;
}

void pgStorage::StartDataMigration(const Context& ctx, const std::string& domain) {
  // Before Init there is nothing to migrate with, so the call does nothing. Errors from the
  // migrator go to the journal, since the caller gets no result.
  if (!dataMigrator || !pools) return;
  if (auto err = dataMigrator->Do(ctx, pools, domain)) common::journal::Debug(trace::Trace(err));
}

// Gives the caller its own reference to the pools, or an error instead of a null pointer when Init
// has not run.
orvo::Result<std::shared_ptr<pool::Pool>> pgStorage::Ready() const {
  if (!pools) return Fail(trace::Error("storage plugin not initialised"));
  return pools;
}

// Works in two steps: find or choose the mailbox's database, then bring its tables up to date
// there. The second step is cheap on repeated calls, because MboxMigrate remembers the prefixes it
// has finished.
orvo::Error pgStorage::PrepareInbox(const Context& ctx, const std::string& mailDomain,
                                    const std::string& email) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  auto box = BoxOf(email);
  // The database chosen for a new mailbox stays in the access-key cache, so
  // that the first open registers it there.
  auto db = (*p)->GetOrCreate(ctx, mailDomain, box.prefix, box.address);
  if (!db) return trace::Trace(db.error());
  return trace::Trace(migrate::MboxMigrate(ctx, db->first, box.prefix));
}

orvo::Result<bool> pgStorage::IsMailboxArchived(const Context& ctx, const std::string& domain,
                                                const std::string& email) {
  auto p = Ready();
  if (!p) return trace::Failure(p);
  auto archived = sql::GetArchived(ctx, **p, domain, BoxOf(email).prefix);
  if (!archived) return trace::Failure(archived);
  return archived;
}

orvo::Error pgStorage::SetMailboxArchived(const Context& ctx, const std::string& domain,
                                          const std::string& email, bool archive) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  return trace::Trace(sql::SetArchived(ctx, **p, domain, BoxOf(email).prefix, archive));
}

std::string pgStorage::GetPrefix(const std::string& s) { return tools::GetPrefix(s); }

orvo::Result<Page<types::Mbox>> pgStorage::GetMailboxes(const Context& ctx,
                                                        const std::string& domain,
                                                        const std::string& accessKey,
                                                        const types::Pagination& pagi) {
  auto p = Ready();
  if (!p) return trace::Failure(p);
  auto page = sql::GetMboxes(ctx, **p, domain, accessKey, pagi.PageNum, pagi.PageSize, pagi.Search);
  if (!page) return trace::Failure(page);
  return page;
}

orvo::Result<MboxCount> pgStorage::GetMboxCount(const Context& ctx, const std::string& mailDomain) {
  auto p = Ready();
  if (!p) return trace::Failure(p);
  auto count = sql::MboxCount(ctx, **p, mailDomain);
  if (!count) return trace::Failure(count);
  return count;
}

orvo::Result<MboxInfo> pgStorage::GetMboxInfo(const Context& ctx, const std::string& domain,
                                              const std::string& email) {
  auto p = Ready();
  if (!p) return trace::Failure(p);
  // Read before the query because sql::GetMboxInfo needs the name; if the domain's settings cannot
  // supply it, the call fails without touching the database.
  auto recovery = settings::GetRecoveryUtf7Name(domain);
  if (!recovery) return trace::Failure(recovery);
  auto box = BoxOf(email);
  types::Mbox mb;
  mb.Email = box.address;
  mb.Prefix = box.prefix;
  auto info = sql::GetMboxInfo(ctx, **p, domain, mb, *recovery);
  if (!info) return trace::Failure(info);
  return info;
}

orvo::Error pgStorage::ChangeMultiStorageAccessKey(const Context& ctx, const std::string& domain,
                                                   const std::string& oldKey,
                                                   const std::string& newKey) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  return trace::Trace(sql::ChangeAccessKey(ctx, **p, domain, oldKey, newKey));
}

orvo::Error pgStorage::CheckSettings(const Context& ctx,
                                     const std::shared_ptr<common::jsoncodec::Codable>& config) {
  // The cast gives null for a null pointer as well as for a record of another type, so both end in
  // this error. Ready is not asked, which lets settings be checked before the plugin is
  // initialised.
  auto cfg = std::dynamic_pointer_cast<StorageParams>(config);
  if (!cfg) return trace::Error("not a storage settings record");
  return trace::Trace(sql::CheckAccess(ctx, *cfg));
}

orvo::Result<std::int64_t> pgStorage::GetDefaultQuota(const std::string& mailDomain) {
  auto p = settings::GetParams(mailDomain);
  if (!p) return trace::Failure(p);
  return (*p)->DefaultUserQuota;
}

orvo::Result<std::string> pgStorage::GetHost(const std::string& domain) {
  auto p = settings::GetParams(domain);
  if (!p) return trace::Failure(p);
  return (*p)->Host;
}

orvo::Result<std::shared_ptr<types::SmartHost>> pgStorage::GetSmartHost(
    const std::string& mailDomain) {
  auto p = settings::GetParams(mailDomain);
  if (!p) return trace::Failure(p);
  return (*p)->SmartHost;
}

orvo::Result<std::int64_t> pgStorage::GetTrashAdditionalQuota(const std::string& domain) {
  auto p = settings::GetParams(domain);
  if (!p) return trace::Failure(p);
  return (*p)->TrashAdditionalQuota;
}

bool pgStorage::StorageNotReady(const Context&, const std::string& domain) {
  auto p = settings::GetParams(domain);
  // Settings that cannot be read give false, the same answer as for a storage that is ready.
  return p && (*p)->StorageNotReady;
}

void pgStorage::ResetStorageConns(const std::string& domain) {
  if (pools) pools->Reset(domain);
  // The cache is keyed by prefix alone and does not know the domain, so the entries of one domain
  // cannot be picked out and all are dropped. The price is one more pass of the runner at the next
  // open of each mailbox.
  migrate::DeleteAllMigratedCache();
}

}  // namespace orvo::plugins::mailstorage::pgsql2
