/*
 * Runs the embedded SQL steps through the shared migration runner, for a whole database or for one
 * mailbox prefix. Each run opens a source from the embedded files, hands it to a Migrator and
 * closes it, whatever the outcome. The mailbox path also uses two process-wide objects: a lock per
 * prefix and a set of prefixes already migrated. Migrating and reverting hold the lock from start
 * to end, so two opens of one mailbox in this process cannot both start the runner.
 */
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.h"

#include <map>

#include "internal/common/dbi/migrate/migrate.h"
#include "internal/common/embed/embed.h"
#include "internal/common/journal/journal.h"
#include "internal/common/migrate-template/migratetemplate.h"
#include "internal/common/trace/trace.h"

ORVO_EMBEDDED_FS(mailstorage_migrations)

namespace orvo::plugins::mailstorage::pgsql2::migrate {

namespace runner = common::dbi::migrate;
namespace mt = common::migratetemplate;
namespace trace = common::trace;

namespace {

keyLock& prefixMx() {
  static keyLock l;
  return l;
}

stateCache& migratedState() {
  static stateCache c;
  return c;
}

orvo::Result<std::shared_ptr<runner::Source>> Source(const std::string& dir) {
  auto src = runner::FSSource::New(orvo::embedded::mailstorage_migrations(), dir);
  if (!src) return trace::Failure(src);
  return std::shared_ptr<runner::Source>(*src);
}

orvo::Result<std::shared_ptr<runner::Source>> MboxSource(const std::string& prefix) {
  auto src = Source("per_user");
  if (!src) return trace::Failure(src);
  return mt::Wrap(*src, mt::WithVars({{"prefix", prefix}}));
}

runner::Options MboxOptions(const std::string& prefix) {
  // Each prefix counts its steps in a table of its own, so mailboxes sharing a database advance
  // independently. A 40-digit prefix plus the 18 characters of the suffix makes 58, within the 63
  // bytes PostgreSQL keeps of a name.
  return runner::Options{.Table = prefix + "_schema_migrations"};
}

void CloseSource(const std::shared_ptr<runner::Source>& src) {
  if (auto err = src->Close()) common::journal::Debug(trace::Trace(err));
}

// Nothing to do counts as success.
orvo::Error Done(orvo::Error err) {
  if (err && !trace::Is(err, runner::ErrNoChange)) return trace::Trace(err);
  return {};
}

}  // namespace

std::unique_lock<std::mutex> keyLock::Lock(const std::string& key) {
  std::mutex* m;
  {
    std::lock_guard lk(mx);
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  // Waits for the key's mutex only after mx is released, so a long migration of one prefix does
  // not hold up callers with other keys. The pointer stays valid because no entry is erased from
  // the map.
  return std::unique_lock(*m);
}

bool stateCache::IsMigrated(const std::string& prefix) const {
  std::shared_lock lk(mx);
  return migrated.contains(prefix);
}

void stateCache::SetMigrated(const std::string& prefix) {
  std::unique_lock lk(mx);
  migrated.insert(prefix);
}

void stateCache::DeleteMigrated(const std::string& prefix) {
  std::unique_lock lk(mx);
  if (prefix.empty())
    migrated = {};
  else
    migrated.erase(prefix);
}

orvo::Error GeneralMigrate(const Context& ctx, const PoolPtr& pool) {
  auto src = Source("general");
  if (!src) return trace::Trace(src.error());
  auto err = runner::Migrator(*src, pool).Up(ctx);
  CloseSource(*src);
  return Done(err);
}

orvo::Error MboxMigrate(const Context& ctx, const PoolPtr& pool, const std::string& prefix) {
  auto lock = prefixMx().Lock(prefix);
  if (migratedState().IsMigrated(prefix)) return {};
  auto src = MboxSource(prefix);
  if (!src) return trace::Trace(src.error());
  auto err = Done(runner::Migrator(*src, pool, MboxOptions(prefix)).Up(ctx));
  CloseSource(*src);
  if (err) return err;
  // Reached only on success: a failed run leaves the prefix unmarked, and the next open tries
  // again.
  migratedState().SetMigrated(prefix);
  return {};
}

orvo::Error MboxUnMigrate(const Context& ctx, const PoolPtr& pool, const std::string& prefix) {
  // The same lock as migrating: an open of the mailbox at the same moment
  // cannot create tables while they are being dropped.
  auto lock = prefixMx().Lock(prefix);
  auto src = MboxSource(prefix);
  if (!src) return trace::Trace(src.error());
  auto err = Done(runner::Migrator(*src, pool, MboxOptions(prefix)).Down(ctx));
  CloseSource(*src);
  if (err) return err;
  // Forgotten before the migrations table is dropped, so the next open goes to the runner even if
  // that last statement fails.
  migratedState().DeleteMigrated(prefix);
  auto conn = pool->Acquire(ctx);
  if (!conn) return trace::Trace(conn.error());
  // The prefix is 40 hexadecimal digits (the runner refused anything else as
  // a table name already), so it can stand in the statement as it is.
  return trace::Trace(
      conn->ExecScript(ctx, "drop table if exists \"" + prefix + "_schema_migrations\";"));
}

void DeleteMigratedCache(const std::string& prefix) {
  // An empty prefix would clear the whole set in DeleteMigrated, so it is ignored here.
  if (!prefix.empty()) migratedState().DeleteMigrated(prefix);
}

void DeleteAllMigratedCache() { migratedState().DeleteMigrated(); }

}  // namespace orvo::plugins::mailstorage::pgsql2::migrate
