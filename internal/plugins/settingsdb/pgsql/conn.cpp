/*
 * Opens the PostgreSQL pool, checks it and rebuilds it when it breaks. Open validates the
 * parameter map, keeps the pool configuration in connString and calls connect, which replaces the
 * pool and runs the migrations; ping calls the same connect later, from the same connString.
 * reconnectMutex covers connString, the rebuild and the record of the last failed attempt, while
 * currentPool reads the pool pointer without it. Check stands apart: it tries given credentials on
 * a pool of its own and leaves the plugin's state alone.
 */
#include <charconv>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/unavailable.h"
#include "internal/plugins/settingsdb/pgsql/migrate/migrate.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"
#include "internal/plugins/settingsdb/pgsql/sql/sql.h"

namespace orvo::plugins::settingsdb::pgsql {

namespace trace = common::trace;
namespace gq = common::dbi::gq;
namespace pgpool = common::dbi::pgpool;

namespace {

// TLS is tried first and plaintext only when the server offers no TLS.
constexpr const char* kSSLMode = "prefer";
constexpr auto kIdleTime = std::chrono::seconds(10);
constexpr auto kHealthCheck = std::chrono::seconds(5);

// A decimal integer the way the parameter map writes numbers: an optional
// sign and digits, nothing else.
std::optional<int> ParseDecimal(const std::string& s) {
  std::string_view v = s;
  // std::from_chars accepts a minus but no plus, so a plus is dropped here. "+5" becomes 5, while
  // "+-5" keeps its plus and fails.
  if (v.size() > 1 && v[0] == '+' && v[1] != '-') v.remove_prefix(1);
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text has to be used up: "5432" gives 5432, but "5432x", an empty text or a number
  // too large for int gives nothing.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

std::string Param(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Open and Check both build their configuration here, so a checked connection uses the same TLS
// mode and timings as the real one.
pgpool::Config PoolConfig(const std::string& host, int port, const std::string& db,
                          const std::string& user, const std::string& pass, int maxConns,
                          int minConns) {
  pgpool::Config c;
  c.Host = host;
  c.Port = port;
  c.Database = db;
  c.User = user;
  c.Password = pass;
  c.SSLMode = kSSLMode;
  c.MaxConns = maxConns;
  c.MinConns = minConns;
  c.MaxConnIdleTime = kIdleTime;
  c.HealthCheckPeriod = kHealthCheck;
  return c;
}

// Looks for the word in the untraced error text, so a driver message worded differently does not
// count as a timeout.
bool IsTimeout(const orvo::Error& err) {
  auto text = trace::UnTrace(err).Text();
  return text.find("timeout") != std::string::npos;
}

}  // namespace

const orvo::Error ErrReconnectWait =
    // A server that could not be reached lately: a temporary failure.
    orvo::Error(std::make_shared<orvo::WrapError>(
        "previous reconnect attempt failed. waiting reconnect timeout",
        std::vector<orvo::Error>{common::ErrUnavailable}));
const orvo::Error ErrNotOpen = orvo::NewError("settings database is not open");

// The returned shared_ptr keeps the pool object alive for its holder even if connect swaps in
// another, though connect closes the old one.
orvo::Result<std::shared_ptr<pgpool::Pool>> pgsqlSettingsDb::currentPool() const {
  auto p = pool.load();
  if (!p) return trace::Failure(ErrNotOpen);
  return p;
}

// Checks the parameters in a fixed order and reports the first bad one; a missing key counts as an
// empty text. Nothing is stored until all have passed.
orvo::Error pgsqlSettingsDb::Open(const common::Context& ctx,
                                  const std::map<std::string, std::string>& params) {
  auto c = std::make_shared<ConnParams>();
  c->Host = Param(params, "Host");
  if (c->Host.empty()) return trace::Error("empty pgsql host");
  auto port = ParseDecimal(Param(params, "Port"));
  if (!port || *port == 0) return trace::Error("invalid pgsql port");
  c->Port = *port;
  c->Db = Param(params, "Db");
  if (c->Db.empty()) return trace::Error("empty pgsql db name");
  c->User = Param(params, "User");
  if (c->User.empty()) return trace::Error("empty pgsql user name");
  c->Pass = Param(params, "Pass");
  if (c->Pass.empty()) return trace::Error("empty pgsql password");
  auto maxConn = ParseDecimal(Param(params, "MaxConn"));
  // An empty text and "0" stop here; "1" parses and is refused by the next check; "2" is the
  // smallest number that passes.
  if (!maxConn || *maxConn == 0) return trace::Error("invalid pgsql max conn number");
  // A task cycle holds a connection while its handler needs another: with a
  // single one the node stalls.
  if (*maxConn < 2)
    return trace::Errorf(
        "pgsql max conn number {} is too small: the settings database needs at "
        "least 2 connections",
        *maxConn);
  c->MaxConn = *maxConn;
  cfg.store(c);

  {
    std::lock_guard lk(reconnectMutex);
    connString = PoolConfig(c->Host, c->Port, c->Db, c->User, c->Pass, c->MaxConn,
                            pgpool::MinConnsFor(c->MaxConn));
    if (auto err = connect(ctx)) return trace::Trace(err);
  }
  return withPool([&](Pool& p) { return sql::InitSettingsV2(ctx, p); });
}

// Open and ping hold reconnectMutex when they call this. The old pool is closed first, so a
// failure to build the new one leaves the closed pool in place. The final Ping makes success mean
// that the server answered.
orvo::Error pgsqlSettingsDb::connect(const common::Context& ctx) {
  if (auto old = pool.load()) old->Close();
  auto made = pgpool::Pool::New(connString);
  if (!made) return trace::Trace(made.error());
  pool.store(*made);
  if (auto err = migrate::Migrate(ctx, *made)) return trace::Trace(err);
  return trace::Trace((*made)->Ping(ctx));
}

orvo::Error pgsqlSettingsDb::ping(const common::Context& ctx) {
  {
    std::lock_guard lk(reconnectMutex);
    if (!pool.load()) {
      if (auto err = connect(ctx)) return trace::Trace(err);
    }
  }
  auto err = pool.load()->Ping(ctx);
  if (!err) return {};
  // A cancelled caller or a slow answer does not show that the pool is broken, and a rebuild would
  // close the connections other tasks are using.
  if (ctx.Done() || IsTimeout(err)) return trace::Trace(err);

  std::lock_guard lk(reconnectMutex);
  auto now = std::chrono::steady_clock::now();
  // Soon after a failed rebuild, callers get the temporary error at once instead of each trying to
  // connect in turn.
  if (badConnection && now - badConnectionLastTime < reconnectAfter)
    return trace::Trace(ErrReconnectWait);
  // Another task may have rebuilt the pool meanwhile.
  err = pool.load()->Ping(ctx);
  if (err) err = connect(ctx);
  badConnection = static_cast<bool>(err);
  // Taken after connect returns, so a slow attempt does not use up its own waiting time.
  if (err) badConnectionLastTime = std::chrono::steady_clock::now();
  return trace::Trace(err);
}

// The pointer stays set, so currentPool goes on returning the closed pool rather than ErrNotOpen.
orvo::Error pgsqlSettingsDb::Close(const common::Context&) {
  if (auto p = pool.load()) p->Close();
  return {};
}

// Creating and dropping a table proves the right to change the schema, not just to log in. Both
// statements share one transaction, so one connection is enough. An existing table foo_bar makes
// the check fail.
orvo::Error pgsqlSettingsDb::Check(const common::Context& ctx, const std::string& host,
                                   const std::string& db, const std::string& user,
                                   const std::string& pass, int64_t port) {
  if (port <= 0 || port > 65535) return trace::Errorf("invalid port {}", port);
  auto made = pgpool::Pool::New(PoolConfig(host, static_cast<int>(port), db, user, pass, 1, 0));
  if (!made) return trace::Trace(made.error());
  std::shared_ptr<pgpool::Pool> p = *made;
  // Closes the temporary pool on every way out, including a failed transaction.
  struct Closer {
    pgpool::Pool& p;
    ~Closer() { p.Close(); }
  } closer{*p};
  return trace::Trace(pgpool::BeginFunc(ctx, *p, [&](pgpool::Tx& tx) -> orvo::Error {
    auto ex = pgpool::TxExec(tx);
    if (auto err = ex.Exec(ctx, gq::Raw("create table foo_bar(id bigint not null);"))) return err;
    return ex.Exec(ctx, gq::Raw("drop table foo_bar;"));
  }));
}

// Ignores its argument. Open stores these parameters before it connects, so they are the new ones
// even if connecting failed, and they include the password.
orvo::Result<std::shared_ptr<ConnParams>> pgsqlSettingsDb::GetSettings(const std::string&) {
  return cfg.load();
}

}  // namespace orvo::plugins::settingsdb::pgsql
