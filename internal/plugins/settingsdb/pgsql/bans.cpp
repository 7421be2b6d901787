// The security lists of the cluster: banned client addresses and failed
// logins per address.
#include <chrono>
#include <mutex>

#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"
#include "internal/plugins/settingsdb/pgsql/sql/states.h"

namespace orvo::plugins::settingsdb::pgsql {

namespace trace = common::trace;
namespace gq = common::dbi::gq;
namespace pgpool = common::dbi::pgpool;
using Pool = common::dbi::pgpool::Pool;

namespace {

// A list is cleaned at most this often across the cluster.
constexpr auto kCleanInterval = std::chrono::seconds(60);

// Keep two clean-ups of one list in this process apart.
std::mutex cleanBannedMx;
std::mutex cleanFAMx;

constexpr const char* kBannedCleanState = "security|clean_expired_banned_last_job_time";
constexpr const char* kFailedAuthCleanState = "security|clean_expired_failed_auth_last_job_time";

// Runs one changing statement in a transaction of its own.
orvo::Error exec(const Context& ctx, Pool& pool, const gq::Dataset& ds) {
  return trace::Trace(pgpool::BeginFunc(ctx, pool, [&](pgpool::Tx& tx) -> orvo::Error {
    return trace::Trace(pgpool::TxExec(tx).Exec(ctx, ds));
  }));
}

// Deletes the rows older than ttlSeconds unless a node has done so within the
// last minute, as the shared state tells; a clean-up already running in this
// process makes the call return at once.
orvo::Error cleanExpired(const Context& ctx, Pool& pool, std::mutex& mx, const char* state,
                         const char* deleteSQL, int64_t ttlSeconds) {
  std::unique_lock lk(mx, std::try_to_lock);
  if (!lk) return {};
  auto last = sql::GetOrSetState(ctx, pool, state, std::nullopt, nullptr);
  if (!last) return trace::Trace(last.error());
  if (*last && std::chrono::system_clock::now() - (*last)->TS < kCleanInterval) return {};

  auto err = exec(ctx, pool, gq::Raw(deleteSQL, ttlSeconds));
  // Stamped also after a failed delete, so that the next try waits a minute.
  auto stamp = sql::GetOrSetState(ctx, pool, state, std::nullopt,
                                  [](const std::optional<types::State>&) { return true; });
  if (!stamp) common::journal::Debug(trace::Trace(stamp.error()));
  return trace::Trace(err);
}

std::string Contains(const std::string& s) { return "%" + s + "%"; }

// A list object holds the plugin's pool as it was when the object was made.
class boundPool {
 public:
  explicit boundPool(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

 protected:
  orvo::Result<std::shared_ptr<Pool>> pool() const {
    if (!pool_) return trace::Failure(ErrNotOpen);
    return pool_;
  }
  // f(pool), as the plugin's own withPool.
  template <class F>
  auto withPool(F&& f, std::source_location loc = std::source_location::current()) const {
    return trace::WithValue(
        pool(), [&](const std::shared_ptr<Pool>& p) { return f(*p); }, loc);
  }

 private:
  std::shared_ptr<Pool> pool_;
};

class banList : public BanList, boundPool {
 public:
  using boundPool::boundPool;

  orvo::Error BanOrUpdateBanTime(const Context& ctx, const std::string& ip) override {
    return withPool([&](Pool& p) {
      return exec(ctx, p,
                  gq::Raw("insert into banned(ip) values($1) on conflict(ip) do update set "
                          "banned_at = now()",
                          ip));
    });
  }

  orvo::Error CleanExpired(const Context& ctx, int64_t ttlSeconds) override {
    return withPool([&](Pool& p) {
      return cleanExpired(ctx, p, cleanBannedMx, kBannedCleanState,
                          "delete from banned where banned_at < now() - $1::bigint * interval '1 "
                          "second'",
                          ttlSeconds);
    });
  }

  // The total counts the addresses that match the search, so that a client
  // can page through the search.
  orvo::Result<ItemsPage> GetBannedPage(const Context& ctx, const std::string& search,
                                        int64_t pageNum, int64_t pageSize) override {
    auto p = pool();
    if (!p) return trace::Failure(p);
    int64_t offset = pageNum > 0 ? pageSize * (pageNum - 1) : pageSize * pageNum;
    ItemsPage out;
    auto rows = pgpool::Slice<std::string>(**p);
    auto found =
        search.empty()
            ? rows.Query(ctx, gq::Raw("select ip from banned order by banned_at desc offset $1 "
                                      "limit $2",
                                      offset, pageSize))
            : rows.Query(ctx, gq::Raw("select ip from banned where ip ilike $1 order by "
                                      "banned_at desc offset $2 limit $3",
                                      Contains(search), offset, pageSize));
    if (!found) return trace::Failure(found);
    auto total = pgpool::Query(**p);
    auto err =
        search.empty()
            ? total.QueryRow(ctx, gq::Raw("select count(1) from banned"), out.Total)
            : total.QueryRow(
                  ctx, gq::Raw("select count(1) from banned where ip ilike $1", Contains(search)),
                  out.Total);
    if (err) return trace::Failure(err);
    out.Items = std::move(*found);
    return out;
  }

  orvo::Result<bool> IsBanned(const Context& ctx, const std::string& ip) override {
    auto p = pool();
    if (!p) return trace::Failure(p);
    int64_t n = 0;
    if (auto err = pgpool::Query(**p).QueryRow(
            ctx, gq::Raw("select count(1) from banned where ip = $1", ip), n))
      return trace::Failure(err);
    return n > 0;
  }

  orvo::Error UnBan(const Context& ctx, const std::string& ip) override {
    return withPool(
        [&](Pool& p) { return exec(ctx, p, gq::Raw("delete from banned where ip = $1", ip)); });
  }

  orvo::Error UnBanContains(const Context& ctx, const std::string& substring, int64_t pageNum,
                            int64_t pageSize) override {
    auto p = pool();
    if (!p) return trace::Trace(p.error());
    if (pageNum > 0)
      return exec(ctx, **p,
                  gq::Raw("delete from banned where ip in (select ip from banned where ip "
                          "ilike $1 order by banned_at desc offset $2 limit $3)",
                          Contains(substring), pageSize * (pageNum - 1), pageSize));
    return exec(ctx, **p, gq::Raw("delete from banned where ip ilike $1", Contains(substring)));
  }
};

class failedAuthList : public FailedAuthList, boundPool {
 public:
  using boundPool::boundPool;

  orvo::Error CleanExpired(const Context& ctx, int64_t ttlSeconds) override {
    return withPool([&](Pool& p) {
      return cleanExpired(ctx, p, cleanFAMx, kFailedAuthCleanState,
                          "delete from failed_auth where last_attempt_at < now() - $1::bigint * "
                          "interval '1 second'",
                          ttlSeconds);
    });
  }

  // Concurrent failures of one address are all counted: the row is
  // inserted or increased in one statement.
  orvo::Result<int64_t> IncreaseCount(const Context& ctx, const std::string& ip) override {
    auto p = pool();
    if (!p) return trace::Failure(p);
    int64_t attempts = 0;
    auto err = pgpool::BeginFunc(ctx, **p, [&](pgpool::Tx& tx) -> orvo::Error {
      return trace::Trace(pgpool::TxQuery(tx).QueryRow(
          ctx,
          gq::Raw("insert into failed_auth(ip) values($1) on conflict(ip) do update set "
                  "attempts = failed_auth.attempts + 1, last_attempt_at = now() returning "
                  "attempts",
                  ip),
          attempts));
    });
    if (err) return trace::Failure(err);
    return attempts;
  }

  orvo::Error Remove(const Context& ctx, const std::string& ip) override {
    return withPool([&](Pool& p) {
      return exec(ctx, p, gq::Raw("delete from failed_auth where ip = $1", ip));
    });
  }
};

}  // namespace

std::shared_ptr<BanList> pgsqlSettingsDb::GetBanList(const Context&) {
  return std::make_shared<banList>(pool.load());
}

std::shared_ptr<FailedAuthList> pgsqlSettingsDb::GetFailedAuthList(const Context&) {
  return std::make_shared<failedAuthList>(pool.load());
}

}  // namespace orvo::plugins::settingsdb::pgsql
