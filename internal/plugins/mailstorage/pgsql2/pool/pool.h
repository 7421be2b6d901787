// The connection pools of a domain's storage databases: the main database of
// the domain's settings entry and its further databases, each named by an
// access key. The registry answers which database pool serves a mailbox (or
// the domain's global tables), opens each pool on first use with the general
// migrations, keeps it healthy with a reconnect back-off, and places new
// mailboxes by the databases' distribution patterns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/guarded.h"
#include "internal/common/trace/error.h"
#include "internal/common/ttlcache/ttlcache.h"
#include "internal/plugins/base/cache_tasks.h"

namespace orvo::plugins::mailstorage::pgsql2::pool {

using common::Context;
using DbPool = std::shared_ptr<common::dbi::pgpool::Pool>;

// "conn pools are empty".
extern const orvo::Error ErrConnPoolsEmpty;
// "previous reconnect attempt failed. waiting reconnect timeout".
extern const orvo::Error ErrReconnectWait;

// How to reach one database, built from the settings at each use.
struct connParams {
  std::string MailboxDistributionPattern;
  std::string AccessKey;
  std::string User;
  std::string Pass;
  std::string Host;
  std::int64_t Port = 0;
  std::string Db;
  std::int64_t MaxConn = 0;

  // The pool settings; every value reaches libpq as a keyword parameter.
  common::dbi::pgpool::Config Config() const;
};

// The parameters of the domain's databases, the main one first; "unknown
// domain" without a settings entry.
orvo::Result<std::vector<connParams>> DomainConnParams(const std::string& domain);

// Whether the address matches a distribution pattern: "*x*" contains x, "*x"
// ends with x, "x*" starts with x, anything else only itself; an empty
// pattern matches nothing. Both sides are compared in lower case.
bool PatternMatches(const std::string& pattern, const std::string& address);

// One database of a domain.
class connData {
 public:
  connData(std::string domain, std::string accessKey, std::string pattern)
      : mailboxDistributionPattern(std::move(pattern)),
        accessKey(std::move(accessKey)),
        domain(std::move(domain)) {}
  ~connData();

  // The pool after a successful check: connected on first use, pinged, and
  // reconnected when the ping fails.
  orvo::Result<DbPool> CheckConnect(const Context& ctx);
  void Close();

  const std::string mailboxDistributionPattern;
  const std::string accessKey;
  const std::string domain;
  std::chrono::steady_clock::duration ReconnectAfter = std::chrono::seconds(5);

 private:
  orvo::Error connect(const Context& ctx);
  void setConnBad();
  void setConnGood();

  std::mutex ReconnectMutex;
  orvo::common::AtomicShared<common::dbi::pgpool::Pool> conn;
  bool badConnection = false;
  std::chrono::steady_clock::time_point badConnectionLastTime;
};

// The databases of one domain and the cache of its mailboxes' access keys.
struct domainPools {
  std::string domain;
  std::vector<std::shared_ptr<connData>> conns;
  // "domain|prefix" -> access key, for one hour from the moment it is stored.
  common::ttlcache::Cache<std::string, std::string> accessKeyCache{common::ttlcache::Options{
      .TTL = std::chrono::hours(1), .DisableTouchOnHit = true, .Now = {}}};
  // Counts the forgettings of the cache. A look-up that read the registry
  // before one must not store its answer after it: that answer may name the
  // database a mailbox has just left.
  std::mutex cacheMx;
  std::uint64_t cacheResets = 0;
  // Declared after the cache: it stops the cache's loop first.
  std::unique_ptr<base::CacheTasks> stopCache;
};

class Pool {
 public:
  // The pools live until root ends (the pass), or Close.
  explicit Pool(const Context& root);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The pool of the database that holds the mailbox of the prefix; an empty
  // prefix or "sh_fol" gives the main database. A mailbox missing from the
  // registry fails with the no-rows error.
  orvo::Result<DbPool> Get(const Context& ctx, const std::string& domain,
                           const std::string& prefix);
  // As Get; a mailbox missing from the registry is given a database by the
  // distribution patterns, matched against user. Also gives the access key.
  orvo::Result<std::pair<DbPool, std::string>> GetOrCreate(const Context& ctx,
                                                           const std::string& domain,
                                                           const std::string& prefix,
                                                           const std::string& user);
  // The database with the access key; the main one when none has it.
  orvo::Result<DbPool> GetByAccessKey(const Context& ctx, const std::string& domain,
                                      const std::string& accessKey);
  // Every database of the domain, main first, each checked.
  orvo::Result<std::vector<DbPool>> GetAll(const Context& ctx, const std::string& domain);
  // Closes the domain's pools and forgets them and its access keys.
  void Reset(const std::string& domain);
  // Forgets the domain's access keys.
  void ResetCache(const std::string& domain);
  // Closes every pool.
  void Close();

  // Whether both were opened with the same connection parameters, so that
  // one transaction can span the global tables and a mailbox's tables.
  static bool ConnsIsEqual(const DbPool& conn1, const DbPool& conn2);

 private:
  orvo::Result<std::shared_ptr<domainPools>> domainSet(const std::string& domain);
  orvo::Result<std::pair<DbPool, std::string>> SelectOneAndCheckConnect(
      const Context& ctx, domainPools& dp, const std::string& prefix, const std::string* targetKey,
      const std::string* user);
  orvo::Result<std::string> findAccessKey(const Context& ctx, domainPools& dp, const DbPool& main,
                                          const std::string& prefix, const std::string* user);

  Context root_;
  std::mutex mx;
  std::map<std::string, std::shared_ptr<domainPools>> domains;
  std::uint64_t onEnd_ = 0;
};

// A user's hold on a share of a database pool for a statement whose rows go
// out to a client as they are read: its connection stays borrowed for as
// long as the client takes to read them. One mailbox holds at most half the
// pool's connections (at least one) that way, so that a user whose clients
// stop reading cannot take every connection of the domain from the others.
// The share goes back when the hold ends.
class StreamShare {
 public:
  StreamShare() = default;
  StreamShare(StreamShare&& o) noexcept;
  StreamShare& operator=(StreamShare&& o) noexcept;
  StreamShare(const StreamShare&) = delete;
  StreamShare& operator=(const StreamShare&) = delete;
  ~StreamShare() { Release(); }
  void Release();

 private:
  friend orvo::Result<StreamShare> TakeStreamShare(const Context& ctx, const DbPool& pool,
                                                   const std::string& prefix);
  DbPool pool_;
  std::string prefix_;
};

// How many connections of a pool of maxConns one mailbox's streams may hold.
int StreamShareOf(int maxConns);

// A share of the pool for the mailbox of the prefix, waited for within
// ctx's database time-out; ErrAcquireTimeout (a temporary failure) when the
// mailbox's other streams keep all of its share that long.
orvo::Result<StreamShare> TakeStreamShare(const Context& ctx, const DbPool& pool,
                                          const std::string& prefix);

// The access key for a new mailbox: the first database, main first, whose
// pattern matches the address; the main database's when none does.
std::string selectNewAccessKey(const std::vector<std::shared_ptr<connData>>& conns,
                               const std::string& address);

}  // namespace orvo::plugins::mailstorage::pgsql2::pool
