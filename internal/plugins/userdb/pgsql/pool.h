// The connection pools of the PostgreSQL user directory: one per source
// (provider), made on the source's first use, migrated whenever one is made,
// checked on every use and rebuilt with a back-off when the server is lost.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/common/context.h"
#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/guarded.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/userdb/settings.h"

namespace orvo::plugins::userdb::pgsql {

namespace pgpool = common::dbi::pgpool;
using common::Context;

// "previous reconnect attempt failed. waiting reconnect timeout"
extern const orvo::Error ErrReconnectWait;

// A new, migrated pool over the settings record; the caller closes it.
orvo::Result<std::shared_ptr<pgpool::Pool>> NewSourcePool(const Context& ctx,
                                                          const ConnParams& settings);

// The connection state of one source.
class sourcePool {
 public:
  sourcePool(std::string sourceID, const std::atomic<std::chrono::milliseconds>& reconnectAfter)
      : ReconnectAfter(reconnectAfter), sourceID_(std::move(sourceID)) {}
  // Pings the pool; a server that is lost is reconnected, at most once per
  // ReconnectAfter after a failed attempt.
  orvo::Error CheckConnect(const Context& ctx);
  // Makes, migrates and keeps a new pool from the source's settings now.
  orvo::Error Connect(const Context& ctx);
  std::shared_ptr<pgpool::Pool> Current() const { return conn_.load(); }
  void Close();

  // The back-off after a failed reconnection (the registry's).
  const std::atomic<std::chrono::milliseconds>& ReconnectAfter;

 private:
  bool badConnection_ = false;
  std::chrono::steady_clock::time_point badConnectionLastTime_{};
  std::mutex reconnectMutex_;
  // Replaced under reconnectMutex_; read without it.
  orvo::common::AtomicShared<pgpool::Pool> conn_;
  std::string sourceID_;
};

// The pools of the sources used so far in this pass.
class Pool {
 public:
  // The source's database pool, connected (and migrated) on first use and
  // checked now.
  orvo::Result<std::shared_ptr<pgpool::Pool>> Get(const Context& ctx, const std::string& sourceID);
  // Forgets the source and closes its pool.
  void Remove(const std::string& sourceID);
  // Closes every pool: the end of the pass. Get fails afterwards.
  void CloseAll();

  // How long uses fail at once after a failed reconnection of a source.
  std::atomic<std::chrono::milliseconds> ReconnectAfter{std::chrono::seconds(5)};

 private:
  std::mutex mx_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<sourcePool>> pools_;
};

}  // namespace orvo::plugins::userdb::pgsql
