#include "internal/plugins/userdb/pgsql/pool.h"

#include "internal/common/trace/trace.h"
#include "internal/common/unavailable.h"
#include "internal/plugins/userdb/pgsql/migrate/migrate.h"
#include "internal/plugins/userdb/pgsql/tools.h"

namespace orvo::plugins::userdb::pgsql {

namespace trace = common::trace;

const orvo::Error ErrReconnectWait =
    // A server that could not be reached lately: a temporary failure.
    orvo::Error(std::make_shared<orvo::WrapError>(
        "previous reconnect attempt failed. waiting reconnect timeout",
        std::vector<orvo::Error>{common::ErrUnavailable}));

namespace {

// A failure that says nothing about the server: the caller gave up, or the
// network did not answer in time.
bool SaysNothingAboutServer(const Context& ctx, const orvo::Error& err) {
  if (ctx.Done() || trace::Is(err, common::ErrCanceled) ||
      trace::Is(err, common::ErrDeadlineExceeded))
    return true;
  return trace::UnTrace(err).Text().find("timeout") != std::string::npos;
}

}  // namespace

orvo::Result<std::shared_ptr<pgpool::Pool>> NewSourcePool(const Context& ctx, const ConnParams& s) {
  pgpool::Config c;
  c.Host = s.Host;
  c.Port = static_cast<int>(s.Port);
  c.Database = s.Db;
  c.User = s.User;
  c.Password = s.Pass;
  // TLS whenever the server offers it, so that the password goes in the
  // clear only to a server without TLS.
  c.SSLMode = "prefer";
  // Every statement of the directory finds its rows by key: the server may
  // keep the plan of one sent again (the pool's default plans each call for
  // its values, which here cost more than running the statement).
  c.Params = {{"options", "-c standard_conforming_strings=on -c plan_cache_mode=auto"}};
  c.MaxConns = static_cast<int>(s.MaxConn);
  c.MinConns = pgpool::MinConnsFor(c.MaxConns);
  c.MaxConnIdleTime = std::chrono::seconds(10);
  c.HealthCheckPeriod = std::chrono::seconds(5);
  auto made = pgpool::Pool::New(std::move(c));
  if (!made) return trace::Failure(made);
  if (auto err = migrate::Migrate(ctx, *made)) {
    (*made)->Close();
    return trace::Failure(err);
  }
  return *made;
}

orvo::Error sourcePool::Connect(const Context& ctx) {
  auto s = tools::GetSettings(sourceID_);
  if (!s) return trace::Trace(s.error());
  auto made = NewSourcePool(ctx, **s);
  if (!made) return trace::Trace(made.error());
  conn_.store(*made);
  return {};
}

orvo::Error sourcePool::CheckConnect(const Context& ctx) {
  auto current = conn_.load();
  if (!current) {
    std::lock_guard lk(reconnectMutex_);
    if (!conn_.load()) return trace::Trace(Connect(ctx));
    current = conn_.load();
  }
  auto err = current->Ping(ctx);
  if (!err) return {};
  if (SaysNothingAboutServer(ctx, err)) return trace::Trace(err);

  std::lock_guard lk(reconnectMutex_);
  if (badConnection_ &&
      std::chrono::steady_clock::now() - badConnectionLastTime_ < ReconnectAfter.load())
    return trace::Trace(ErrReconnectWait);
  // Another task may have reconnected while this one waited.
  err = conn_.load()->Ping(ctx);
  if (err) {
    conn_.load()->Close();
    err = Connect(ctx);
    if (!err) err = conn_.load()->Ping(ctx);
  }
  badConnection_ = static_cast<bool>(err);
  if (err) badConnectionLastTime_ = std::chrono::steady_clock::now();
  return trace::Trace(err);
}

void sourcePool::Close() {
  std::lock_guard lk(reconnectMutex_);
  if (auto p = conn_.load()) p->Close();
}

orvo::Result<std::shared_ptr<pgpool::Pool>> Pool::Get(const Context& ctx,
                                                      const std::string& sourceID) {
  std::shared_ptr<sourcePool> sp;
  {
    std::lock_guard lk(mx_);
    if (closed_) return trace::Failure(pgpool::ErrClosedPool);
    auto it = pools_.find(sourceID);
    if (it == pools_.end()) {
      auto made = std::make_shared<sourcePool>(sourceID, ReconnectAfter);
      if (auto err = made->Connect(ctx)) {
        // Nothing is kept: the next use starts afresh, without a back-off.
        made->Close();
        return trace::Failure(err);
      }
      it = pools_.emplace(sourceID, std::move(made)).first;
    }
    sp = it->second;
  }
  if (auto err = sp->CheckConnect(ctx)) return trace::Failure(err);
  return sp->Current();
}

void Pool::Remove(const std::string& sourceID) {
  std::shared_ptr<sourcePool> sp;
  {
    std::lock_guard lk(mx_);
    auto it = pools_.find(sourceID);
    if (it == pools_.end()) return;
    sp = std::move(it->second);
    pools_.erase(it);
  }
  sp->Close();
}

void Pool::CloseAll() {
  std::map<std::string, std::shared_ptr<sourcePool>> all;
  {
    std::lock_guard lk(mx_);
    closed_ = true;
    all.swap(pools_);
  }
  for (auto& [sid, sp] : all) sp->Close();
}

}  // namespace orvo::plugins::userdb::pgsql
