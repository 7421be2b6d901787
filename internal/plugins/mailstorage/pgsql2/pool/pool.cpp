#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"

#include <condition_variable>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/common/unavailable.h"
#include "internal/common/util/text.h"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace orvo::plugins::mailstorage::pgsql2::pool {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
using std::chrono::steady_clock;

const orvo::Error ErrConnPoolsEmpty = orvo::NewError("conn pools are empty");
const orvo::Error ErrReconnectWait =
    // A server that could not be reached lately: a temporary failure.
    orvo::Error(std::make_shared<orvo::WrapError>(
        "previous reconnect attempt failed. waiting reconnect timeout",
        std::vector<orvo::Error>{common::ErrUnavailable}));

pgpool::Config connParams::Config() const {
  pgpool::Config c;
  c.Host = Host;
  c.Port = static_cast<int>(Port);
  c.Database = Db;
  c.User = User;
  c.Password = Pass;
  // TLS whenever the server offers it, so that the password goes in the
  // clear only to a server without TLS.
  c.SSLMode = "prefer";
  // The mail statements run over one folder's rows in milliseconds: compiling
  // them to machine code (PostgreSQL's JIT, which a large row estimate
  // turns on) costs more than it saves.
  c.Params = {{"options", "-c standard_conforming_strings=on -c jit=off"}};
  c.MaxConns = static_cast<int>(MaxConn > 0 ? MaxConn : 1);
  c.MinConns = pgpool::MinConnsFor(c.MaxConns);
  c.MaxConnIdleTime = std::chrono::seconds(10);
  c.HealthCheckPeriod = std::chrono::seconds(5);
  // Each mailbox has tables of its own, and so statements of its own.
  c.Affinity = true;
  return c;
}

orvo::Result<std::vector<connParams>> DomainConnParams(const std::string& domain) {
  auto p = settings::GetParams(domain);
  if (!p) return trace::Failure(p);
  const StorageParams& s = **p;
  std::vector<connParams> out{{s.MailboxDistributionPattern, s.AccessKey, s.User, s.Pass, s.Host,
                               s.Port, s.MboxesDb, s.MaxConn}};
  for (const auto& m : s.MultiStorageConnects)
    out.push_back({m.MailboxDistributionPattern, m.AccessKey, m.User, m.Pass, m.Host, m.Port,
                   m.MboxesDb, m.MaxConn});
  return out;
}

bool PatternMatches(const std::string& pattern, const std::string& address) {
  std::string pat = common::util::ToLower(pattern);
  std::string addr = common::util::ToLower(address);
  if (pat.empty()) return false;
  bool lead = pat.front() == '*', trail = pat.back() == '*';
  std::size_t b = pat.find_first_not_of('*');
  std::string core = b == std::string::npos ? "" : pat.substr(b, pat.find_last_not_of('*') - b + 1);
  if (lead && trail) return addr.find(core) != std::string::npos;
  if (lead) return addr.ends_with(core);
  if (trail) return addr.starts_with(core);
  return addr == pat;
}

std::string selectNewAccessKey(const std::vector<std::shared_ptr<connData>>& conns,
                               const std::string& address) {
  for (const auto& c : conns)
    if (PatternMatches(c->mailboxDistributionPattern, address)) return c->accessKey;
  return conns.empty() ? "" : conns.front()->accessKey;
}

namespace {

void forgetAccessKeys(domainPools& dp) {
  std::lock_guard lk(dp.cacheMx);
  ++dp.cacheResets;
  dp.accessKeyCache.DeleteAll();
}

}  // namespace

// --- connData ---

// The pool itself closes when its last user lets go of it: an operation
// that took it before a reset ends on it.
connData::~connData() = default;

void connData::Close() {
  if (auto p = conn.exchange(nullptr)) p->Close();
}

orvo::Error connData::connect(const Context& ctx) {
  auto params = DomainConnParams(domain);
  if (!params) return trace::Trace(params.error());
  const connParams* mine = nullptr;
  for (const auto& p : *params)
    if (p.AccessKey == accessKey) {
      mine = &p;
      break;
    }
  // The key left the settings while this set still names it; the reset that
  // follows every settings change forgets the database.
  if (!mine) return trace::Errorf("no storage database with access key {}", accessKey);
  auto pool = pgpool::Pool::New(mine->Config());
  if (!pool) return trace::Trace(pool.error());
  // Kept also when a later step fails: the next check pings it.
  conn.store(*pool);
  if (auto err = migrate::GeneralMigrate(ctx, *pool)) return trace::Trace(err);
  // Registry rows written before the column existed name the database that
  // holds them.
  return trace::Trace(pgpool::Exec(**pool).Exec(
      ctx, gq::Raw("update mailboxes set multistorage_access_key = $1 where "
                   "multistorage_access_key = ''",
                   accessKey)));
}

void connData::setConnBad() {
  badConnection = true;
  badConnectionLastTime = steady_clock::now();
}

void connData::setConnGood() { badConnection = false; }

orvo::Result<DbPool> connData::CheckConnect(const Context& ctx) {
  {
    std::lock_guard lk(ReconnectMutex);
    if (!conn.load())
      if (auto err = connect(ctx)) return trace::Failure(err);
  }
  DbPool p = conn.load();
  auto err = p->Ping(ctx);
  if (!err) return p;
  // The caller gave up, or every connection is in use: no reason to think
  // the database is bad (a new pool would only open more connections).
  if (ctx.Done() || trace::Is(err, pgpool::ErrAcquireTimeout)) return trace::Failure(err);

  std::lock_guard lk(ReconnectMutex);
  if (badConnection && steady_clock::now() - badConnectionLastTime < ReconnectAfter)
    return trace::Failure(ErrReconnectWait);
  p = conn.load();
  if (p && !p->Ping(ctx)) {
    setConnGood();
    return p;
  }
  if (p) p->Close();
  err = connect(ctx);
  if (!err) {
    p = conn.load();
    err = p->Ping(ctx);
  }
  if (err) {
    setConnBad();
    return trace::Failure(err);
  }
  setConnGood();
  return p;
}

// --- Pool ---

Pool::Pool(const Context& root) : root_(root) {
  // Pools of a pass close when it ends, so a restart leaves no connections.
  onEnd_ = root_.OnCancel([this] {
    std::lock_guard lk(mx);
    for (auto& [_, dp] : domains)
      for (auto& c : dp->conns) c->Close();
  });
}

Pool::~Pool() {
  root_.RemoveOnCancel(onEnd_);
  Close();
}

void Pool::Close() {
  std::map<std::string, std::shared_ptr<domainPools>> all;
  {
    std::lock_guard lk(mx);
    all.swap(domains);
  }
  for (auto& [_, dp] : all) {
    dp->stopCache.reset();
    for (auto& c : dp->conns) c->Close();
  }
}

orvo::Result<std::shared_ptr<domainPools>> Pool::domainSet(const std::string& domain) {
  std::lock_guard lk(mx);
  if (auto it = domains.find(domain); it != domains.end()) return it->second;
  auto params = DomainConnParams(domain);
  if (!params) return trace::Failure(params);
  auto dp = std::make_shared<domainPools>();
  dp->domain = domain;
  for (const auto& p : *params)
    dp->conns.push_back(
        std::make_shared<connData>(domain, p.AccessKey, p.MailboxDistributionPattern));
  dp->stopCache = std::make_unique<base::CacheTasks>();
  dp->stopCache->Run(root_, dp->accessKeyCache);
  domains[domain] = dp;
  return dp;
}

orvo::Result<std::string> Pool::findAccessKey(const Context& ctx, domainPools& dp,
                                              const DbPool& main, const std::string& prefix,
                                              const std::string* user) {
  const std::string key = dp.domain + "|" + prefix;
  if (auto hit = dp.accessKeyCache.Get(key)) return *hit;
  std::uint64_t resets = 0;
  {
    std::lock_guard lk(dp.cacheMx);
    resets = dp.cacheResets;
  }
  std::string found;
  auto err = pgpool::Query(*main).QueryRow(
      ctx,
      gq::Raw("select multistorage_access_key from mailboxes where domain = $1 and prefix = $2",
              dp.domain, prefix),
      found);
  if (err) {
    if (!user || !trace::Is(err, pgpool::ErrNoRows)) return trace::Failure(err);
    found = selectNewAccessKey(dp.conns, *user);
  }
  // A key chosen for a new mailbox is kept the same way, so its registration
  // that follows goes to the same database.
  std::lock_guard lk(dp.cacheMx);
  if (dp.cacheResets == resets) dp.accessKeyCache.Set(key, found);
  return found;
}

orvo::Result<std::pair<DbPool, std::string>> Pool::SelectOneAndCheckConnect(
    const Context& ctx, domainPools& dp, const std::string& prefix, const std::string* targetKey,
    const std::string* user) {
  if (dp.conns.empty()) return trace::Failure(ErrConnPoolsEmpty);
  auto& mainConn = dp.conns.front();
  auto main = mainConn->CheckConnect(ctx);
  if (!main) return trace::Failure(main);
  std::string wanted;
  if (targetKey) {
    wanted = *targetKey;
  } else if (!prefix.empty() && prefix != tools::SharedFoldersPrefix) {
    auto key = findAccessKey(ctx, dp, *main, prefix, user);
    if (!key) return trace::Failure(key);
    wanted = *key;
  }
  for (auto& c : dp.conns) {
    if (c->accessKey != wanted) continue;
    if (c == mainConn) break;
    auto p = c->CheckConnect(ctx);
    if (!p) return trace::Failure(p);
    return std::make_pair(*p, c->accessKey);
  }
  return std::make_pair(*main, mainConn->accessKey);
}

orvo::Result<DbPool> Pool::Get(const Context& ctx, const std::string& domain,
                               const std::string& prefix) {
  auto dp = domainSet(domain);
  if (!dp) return trace::Failure(dp);
  auto r = SelectOneAndCheckConnect(ctx, **dp, prefix, nullptr, nullptr);
  if (!r) return trace::Failure(r);
  return r->first;
}

orvo::Result<std::pair<DbPool, std::string>> Pool::GetOrCreate(const Context& ctx,
                                                               const std::string& domain,
                                                               const std::string& prefix,
                                                               const std::string& user) {
  auto dp = domainSet(domain);
  if (!dp) return trace::Failure(dp);
  auto r = SelectOneAndCheckConnect(ctx, **dp, prefix, nullptr, &user);
  if (!r) return trace::Failure(r);
  return r;
}

orvo::Result<DbPool> Pool::GetByAccessKey(const Context& ctx, const std::string& domain,
                                          const std::string& accessKey) {
  auto dp = domainSet(domain);
  if (!dp) return trace::Failure(dp);
  auto r = SelectOneAndCheckConnect(ctx, **dp, "", &accessKey, nullptr);
  if (!r) return trace::Failure(r);
  return r->first;
}

orvo::Result<std::vector<DbPool>> Pool::GetAll(const Context& ctx, const std::string& domain) {
  auto dp = domainSet(domain);
  if (!dp) return trace::Failure(dp);
  if ((*dp)->conns.empty()) return trace::Failure(ErrConnPoolsEmpty);
  std::vector<DbPool> out;
  for (auto& c : (*dp)->conns) {
    auto p = c->CheckConnect(ctx);
    if (!p) return trace::Failure(p);
    out.push_back(*p);
  }
  return out;
}

void Pool::Reset(const std::string& domain) {
  std::shared_ptr<domainPools> dp;
  {
    std::lock_guard lk(mx);
    auto it = domains.find(domain);
    if (it == domains.end()) return;
    dp = it->second;
    domains.erase(it);
  }
  dp->stopCache.reset();
  forgetAccessKeys(*dp);
  // The pools are not closed here: sessions in the middle of a command hold
  // them (a reset follows every mailbox move, for the whole domain), and
  // each closes once the last of them has let go.
}

void Pool::ResetCache(const std::string& domain) {
  std::shared_ptr<domainPools> dp;
  {
    std::lock_guard lk(mx);
    auto it = domains.find(domain);
    if (it == domains.end()) return;
    dp = it->second;
  }
  forgetAccessKeys(*dp);
}

bool Pool::ConnsIsEqual(const DbPool& conn1, const DbPool& conn2) {
  if (!conn1 || !conn2) return conn1 == conn2;
  const auto &a = conn1->config(), &b = conn2->config();
  return a.User == b.User && a.Password == b.Password && a.Host == b.Host && a.Port == b.Port &&
         a.Database == b.Database && a.MaxConns == b.MaxConns && a.MinConns == b.MinConns;
}

namespace {

// The shares held, by pool and mailbox.
struct Shares {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::pair<const common::dbi::pgpool::Pool*, std::string>, int> held;
};

Shares& AllShares() {
  static Shares s;
  return s;
}

}  // namespace

int StreamShareOf(int maxConns) { return std::max(1, maxConns / 2); }

StreamShare::StreamShare(StreamShare&& o) noexcept
    : pool_(std::move(o.pool_)), prefix_(std::move(o.prefix_)) {
  o.pool_.reset();
}

StreamShare& StreamShare::operator=(StreamShare&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    prefix_ = std::move(o.prefix_);
    o.pool_.reset();
  }
  return *this;
}

void StreamShare::Release() {
  if (!pool_) return;
  Shares& s = AllShares();
  {
    std::lock_guard lk(s.mu);
    auto it = s.held.find({pool_.get(), prefix_});
    if (it != s.held.end() && --it->second <= 0) s.held.erase(it);
  }
  s.cv.notify_all();
  pool_.reset();
}

orvo::Result<StreamShare> TakeStreamShare(const Context& ctx, const DbPool& pool,
                                          const std::string& prefix) {
  using Clock = std::chrono::steady_clock;
  const int share = StreamShareOf(pool->config().MaxConns);
  std::optional<Clock::time_point> until = ctx.Deadline();
  if (auto d = common::dbi::pgpool::DBTimeout(ctx)) {
    auto by = Clock::now() + *d;
    until = until ? std::min(*until, by) : by;
  }
  Shares& s = AllShares();
  const std::pair<const common::dbi::pgpool::Pool*, std::string> key{pool.get(), prefix};
  std::unique_lock lk(s.mu);
  for (;;) {
    // Looked up afresh each time: the entry goes when its last share does.
    auto it = s.held.find(key);
    if (it == s.held.end() || it->second < share) {
      ++s.held[key];
      StreamShare out;
      out.pool_ = pool;
      out.prefix_ = prefix;
      return out;
    }
    if (ctx.Done()) return orvo::Fail(trace::Trace(ctx.Err()));
    if (until && Clock::now() >= *until)
      return orvo::Fail(trace::Trace(common::dbi::pgpool::ErrAcquireTimeout));
    // A session that ends while it waits is seen within a second.
    auto next = Clock::now() + std::chrono::seconds(1);
    s.cv.wait_until(lk, until ? std::min(*until, next) : next);
  }
}

}  // namespace orvo::plugins::mailstorage::pgsql2::pool
