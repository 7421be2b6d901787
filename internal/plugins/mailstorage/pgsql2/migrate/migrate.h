// The schema of the storage databases. The general steps run on every
// storage database whenever a pool to it is made; the per-mailbox steps are
// templates filled with the mailbox's table prefix and run when the mailbox
// is opened or prepared, and backwards when its tables are dropped.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "internal/common/context.h"
#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/trace/error.h"

namespace orvo::plugins::mailstorage::pgsql2::migrate {

using common::Context;
using PoolPtr = std::shared_ptr<common::dbi::pgpool::Pool>;

// Brings the general tables of the database behind pool up to date.
orvo::Error GeneralMigrate(const Context& ctx, const PoolPtr& pool);
// Brings the table set of the prefix up to date; after one success the
// process does not ask the database again until the cache entry is dropped.
orvo::Error MboxMigrate(const Context& ctx, const PoolPtr& pool, const std::string& prefix);
// Reverts every per-mailbox step of the prefix, dropping its tables, and
// removes its migrations table.
orvo::Error MboxUnMigrate(const Context& ctx, const PoolPtr& pool, const std::string& prefix);
// Forgets that the prefix is up to date.
void DeleteMigratedCache(const std::string& prefix);
// Forgets every prefix.
void DeleteAllMigratedCache();

// One mutex per key, made on first use and kept for the life of the process.
class keyLock {
 public:
  // The key's mutex, locked.
  std::unique_lock<std::mutex> Lock(const std::string& key);

 private:
  std::mutex mx;
  std::map<std::string, std::unique_ptr<std::mutex>> locks;
};

// The prefixes whose tables are known to be up to date in this process.
class stateCache {
 public:
  bool IsMigrated(const std::string& prefix) const;
  void SetMigrated(const std::string& prefix);
  // An empty prefix forgets every prefix.
  void DeleteMigrated(const std::string& prefix = {});

 private:
  mutable std::shared_mutex mx;
  std::set<std::string> migrated;
};

}  // namespace orvo::plugins::mailstorage::pgsql2::migrate
