/*
 * Keeps a mail queue in PostgreSQL: a message body is stored once in queue_payload and shared by
 * one smtp_queue row per recipient. GetQueueItems claims due rows by writing in_progress records;
 * UpdateQueueRetry, DeleteQueueItem, ClearMessage and DeleteDeliveredItem end a claim, RenewClaims
 * keeps it fresh and FinishProcess drops stale ones. The methods share one pool, replaced under
 * reconnectMutex: some call ping first, which may rebuild it, the others use it as it stands. Init
 * sets the pause between reconnects and Open the configuration they use, so both come before the
 * queue is used.
 */
#include "internal/plugins/smtpqueue/pgsql/plugin.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>

#include "config/sys.h"
#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/helpers/bytes_rw.h"
#include "internal/common/helpers/helpers.h"
#include "internal/common/journal/journal.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/smtpqueue/pgsql/message_view.h"
#include "internal/plugins/smtpqueue/pgsql/migrate/migrate.h"
#include "internal/settings_v2/settings.h"
#include "internal/types/payload.h"

namespace orvo::plugins::smtpqueue::pgsql {

namespace trace = common::trace;
namespace gq = common::dbi::gq;
namespace jc = common::jsoncodec;
namespace dbt = common::dbi::types;

// Returned by ping when its own ping failed and the last rebuild failed less than reconnectAfter
// ago, so callers fail fast instead of each trying to reconnect.
const orvo::Error ErrReconnectWait =
    orvo::NewError("previous reconnect attempt failed. waiting reconnect timeout");
// Returned by currentPool while no pool has been stored yet.
const orvo::Error ErrNotOpen = orvo::NewError("smtp queue is not open");
const orvo::Error ErrNoSettings = orvo::NewError("no smtp queue settings");

namespace {

// TLS is tried first and plaintext only when the server offers no TLS.
constexpr const char* kSSLMode = "prefer";
constexpr auto kIdleTime = std::chrono::seconds(10);
constexpr auto kHealthCheck = std::chrono::seconds(5);
// Records of deliveries are kept this long for duplicate detection.
constexpr std::int64_t kSeenWindowSec = 604800;
// Rows that ClearAll deletes with one statement; it repeats the statement until nothing is left.
constexpr int kClearBatch = 1000;

// The database's clock, as the column defaults write it. Every "now" of the
// queue's statements is this one, so that a new row is due at once whatever
// the clock of the node that stored it says.
constexpr const char* kDbNow = "extract(epoch from now())::integer";

// A failure that says nothing about the server: the caller gave up, or the
// network did not answer in time.
bool SaysNothingAboutServer(const Context& ctx, const orvo::Error& err) {
  // The caller's own state is checked first: once ctx is done, whatever error came back may be
  // only a result of that.
  if (ctx.Done() || trace::Is(err, common::ErrCanceled) ||
      trace::Is(err, common::ErrDeadlineExceeded))
    return true;
  // Timeouts that arrive as plain text are caught by their wording, so the match depends on the
  // word "timeout" in lower case.
  return trace::UnTrace(err).Text().find("timeout") != std::string::npos;
}

// The count of a command tag such as "DELETE 12".
std::int64_t Affected(const pgpool::Rows& rows) {
  // The count is whatever follows the last space: in "DELETE 12" that space is at index 6 and
  // parsing starts at 7, giving 12. A tag without a space, or with no number after it, gives 0,
  // which ends the loop in ClearAll.
  std::string_view tag = rows.CommandTag();
  auto sp = tag.rfind(' ');
  if (sp == std::string_view::npos) return 0;
  std::int64_t n = 0;
  std::from_chars(tag.data() + sp + 1, tag.data() + tag.size(), n);
  return n;
}

// The columns of a queue row as the items read them, meta last.
constexpr const char* kItemColumns =
    "id::text, retry_count::int8, last_try_time::int8, message_id, helo, ip, tls, "
    "recv_time::int8, sender_email, rcpt_email";

// Reads one row selected with kItemColumns into it. The arguments of Scan follow the order of that
// list, so a column added or moved there must be changed in both branches here. With withMeta the
// query must also select meta as text in last place. After an error the item may be half filled,
// and both callers drop it.
orvo::Error ScanItem(const pgpool::Rows& rows, types::QueueItem& it, bool withMeta) {
  std::int64_t retry = 0, lastTry = 0, recv = 0;
  orvo::Error err;
  if (withMeta) {
    std::string meta;
    err = rows.Scan(it.QId, retry, lastTry, it.MessageId, it.Helo, it.Ip, it.Tls, recv,
                    it.SenderEmail, it.RcptEmail, meta);
    if (err) return trace::Trace(err);
    // A fresh object for each row, so that items never share their metadata.
    it.Meta = std::make_shared<types::MessageMeta>();
    if (auto derr = jc::Unmarshal(meta, *it.Meta)) return trace::Trace(derr);
  } else {
    err = rows.Scan(it.QId, retry, lastTry, it.MessageId, it.Helo, it.Ip, it.Tls, recv,
                    it.SenderEmail, it.RcptEmail);
    if (err) return trace::Trace(err);
  }
  it.RetryCount = retry;
  it.LastTryTimestamp = lastTry;
  it.RecvTimestamp = recv;
  return {};
}

// The search of the queue pages: the words of the text joined by "%" and
// wrapped in "%"; what the user typed keeps its pattern meaning.
std::string SearchPattern(const std::string& search) {
  // For example "ann  example" becomes "%ann%example%", which finds both words in that order with
  // anything between them. Text made only of blanks becomes "%%", which matches every address.
  std::string out = "%";
  bool word = false, first = true;
  for (char c : search) {
    bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (blank) {
      word = false;
      continue;
    }
    // The separator goes in when a later word starts, not when a blank is met, so runs of blanks
    // and trailing blanks add no extra "%".
    if (!word && !first) out.push_back('%');
    word = true;
    first = false;
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

// Folds ASCII letters only and leaves other bytes alone, so UTF-8 text stays intact. Every read
// and write of id_rcpt_map by recipient goes through it; a call that left it out would miss
// records that differ only in case.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// Shared by Open and Check, so a connection test runs with the same TLS mode and server options as
// the queue itself; only the pool sizes differ.
pgpool::Config PoolConfig(const ConnParams& p, int maxConns, int minConns) {
  pgpool::Config c;
  c.Host = p.Host;
  c.Port = static_cast<int>(p.Port);
  c.Database = p.Db;
  c.User = p.User;
  c.Password = p.Pass;
  c.SSLMode = kSSLMode;
  // The queue's statements find their rows by key or by the index of their
  // order, the same few texts for every message: the server may keep the
  // plan of one sent again (the pool's default plans each call for its
  // values, which took more than running the payload's read).
  c.Params = {{"options", "-c plan_cache_mode=auto"}};
  c.MaxConns = maxConns;
  c.MinConns = minConns;
  c.MaxConnIdleTime = kIdleTime;
  c.HealthCheckPeriod = kHealthCheck;
  return c;
}

std::shared_ptr<pgsqlQ> GetPlugin() { return std::make_shared<pgsqlQ>(); }

// Default values for a new configuration. The password is not set here.
std::shared_ptr<common::jsoncodec::Codable> pgsqlQ::GetEmptySettings() {
  auto p = std::make_shared<ConnParams>();
  p->PluginName = PluginName;
  p->Host = "localhost";
  p->Port = 5432;
  p->Db = "orvo_queue";
  p->User = "orvo";
  p->MaxConn = 5;
  p->MaxQueueItems = 20;
  return p;
}

// Sets what later calls rely on: ping reads reconnectAfter, and UpdateQueueRetry writes nodeId
// into the row. The node id is copied once, so a later change of the configuration is not picked
// up until Init runs again.
bool pgsqlQ::Init(const Context&) {
  reconnectAfter = std::chrono::seconds(5);
  nodeId = config::Cfg.Read([](const config::systemConfig& c) { return c.NodeID; });
  return true;
}

// Looks the settings up anew on each call, so a changed MaxQueueItems counts from the next claim,
// while the connection values stay as Open last copied them into connString. The cast gives null
// both when no queue is configured and when the configured one is of another type; both end as
// ErrNoSettings.
orvo::Result<std::shared_ptr<ConnParams>> pgsqlQ::settings() const {
  auto obj = settings_v2::S.get()->System.SmtpQueue.GetQueue();
  auto p = std::dynamic_pointer_cast<ConnParams>(obj);
  if (!p) return Fail(trace::Trace(ErrNoSettings));
  return p;
}

// The returned pointer keeps the pool object alive for the caller even if connect swaps in another
// one meanwhile. The old pool is closed by that swap, though, so statements on it may fail.
orvo::Result<std::shared_ptr<pgpool::Pool>> pgsqlQ::currentPool() const {
  auto p = pool.load();
  if (!p) return Fail(trace::Trace(ErrNotOpen));
  return p;
}

// ---- connection ------------------------------------------------------------

orvo::Error pgsqlQ::Open(const Context& ctx) {
  auto s = settings();
  if (!s) return trace::Trace(s.error());
  // A configured limit of zero or less becomes one connection.
  int maxConns = static_cast<int>(std::max<std::int64_t>((*s)->MaxConn, 1));
  // connString and the pool are changed under the same lock that ping takes, so a reconnect never
  // runs with half-written settings.
  std::lock_guard lk(reconnectMutex);
  connString = PoolConfig(**s, maxConns, pgpool::MinConnsFor(maxConns));
  return trace::Trace(connect(ctx));
}

// Replaces the pool and brings the schema up to date. The caller must hold reconnectMutex, as Open
// and ping do, or two tasks could each build a pool and one would be lost without being closed.
orvo::Error pgsqlQ::connect(const Context& ctx) {
  // The old pool is closed before the new one is made, so the two do not hold server connections
  // side by side.
  if (auto old = pool.load()) old->Close();
  auto made = pgpool::Pool::New(connString);
  if (!made) return trace::Trace(made.error());
  // Stored before the ping: if the server is down, the new pool is already in place for later
  // calls to ping and rebuild.
  pool.store(*made);
  if (auto err = (*made)->Ping(ctx)) return trace::Trace(err);
  return trace::Trace(migrate::Migrate(ctx, *made));
}

// Checks the connection before a statement and rebuilds the pool when the server seems to be gone.
// It goes from a cheap ping without the lock, through the pause after a failed attempt, to a
// second ping and a full connect under the lock.
orvo::Error pgsqlQ::ping(const Context& ctx) {
  {
    // The lock keeps two first callers from each making a pool. It is released before the ping
    // below, so callers with a healthy connection do not wait for each other's round trip.
    std::lock_guard lk(reconnectMutex);
    if (!pool.load()) {
      auto made = pgpool::Pool::New(connString);
      if (!made) return trace::Trace(made.error());
      pool.store(*made);
    }
  }
  auto err = pool.load()->Ping(ctx);
  if (!err) return {};
  // A cancelled or slow call must not tear down a pool that other tasks are using, so its error
  // goes back without a rebuild.
  if (SaysNothingAboutServer(ctx, err)) return trace::Trace(err);

  std::lock_guard lk(reconnectMutex);
  // With the five seconds from Init, a rebuild that failed at second 100 makes calls up to second
  // 105 return here; the first one after that tries again. The steady clock keeps the pause right
  // when the system time is changed.
  if (badConnection && std::chrono::steady_clock::now() - badConnectionLastTime < reconnectAfter)
    return trace::Trace(ErrReconnectWait);
  // Another task may have rebuilt the pool meanwhile.
  err = pool.load()->Ping(ctx);
  // Only a second failure under the lock leads to a rebuild. If another task has just repaired the
  // pool, the ping before this leaves err empty and connect is skipped.
  if (err) err = connect(ctx);
  // Success clears the flag and thereby ends the pause, so the next outage is handled at once;
  // failure starts the pause anew.
  badConnection = static_cast<bool>(err);
  if (err) badConnectionLastTime = std::chrono::steady_clock::now();
  return trace::Trace(err);
}

orvo::Error pgsqlQ::Close(const Context&) {
  // The closed pool stays stored, so currentPool still returns it after this and does not report
  // ErrNotOpen.
  if (auto p = pool.load()) p->Close();
  return {};
}

orvo::Result<std::string> pgsqlQ::GetHost() {
  auto s = settings();
  if (!s) return trace::Failure(s);
  return (*s)->Host;
}

// Tries out connection values before they are used, on a pool of its own, leaving the running
// queue's pool and settings untouched.
orvo::Error pgsqlQ::Check(const Context& ctx, const std::string& host, const std::string& db,
                          const std::string& user, const std::string& pass, std::int64_t maxConn,
                          std::int64_t port) {
  // Checked before PoolConfig narrows the port to int.
  if (port <= 0 || port > 65535) return trace::Errorf("invalid port {}", port);
  ConnParams p;
  p.Host = host;
  p.Port = port;
  p.Db = db;
  p.User = user;
  p.Pass = pass;
  // The test pool gets at least 3 and at most 65536 connections, so a maxConn of 0 can still be
  // tested. The minimum passed below is 0, as the pool lives only for this call.
  int conns = static_cast<int>(std::clamp<std::int64_t>(maxConn, 3, 1 << 16));
  auto made = pgpool::Pool::New(PoolConfig(p, conns, 0));
  if (!made) return trace::Trace(made.error());
  std::shared_ptr<pgpool::Pool> checked = *made;
  // Closes the test pool on every way out, including a failed transaction.
  struct Closer {
    pgpool::Pool& p;
    ~Closer() { p.Close(); }
  } closer{*checked};
  // Creating and dropping a table proves that the user may change the schema, which the migrations
  // need and a mere ping would not show. Both statements share a transaction, so if either fails
  // no table is left behind.
  return trace::Trace(pgpool::BeginFunc(ctx, *checked, [&](pgpool::Tx& tx) -> orvo::Error {
    auto ex = pgpool::TxExec(tx);
    if (auto err = ex.Exec(ctx, gq::Raw("create table foo_bar(id bigint not null);"))) return err;
    return ex.Exec(ctx, gq::Raw("drop table foo_bar;"));
  }));
}

// ---- storing -----------------------------------------------------------------

orvo::Error pgsqlQ::AddMessage(const Context& ctx, const std::string& rcpt,
                               const std::string& header, const types::QueueMessage& msg) {
  return trace::Trace(AddMessages(ctx, {Row{rcpt, header}}, msg));
}

// Stores one message for several recipients: ListedAt becomes a header line in front of the
// payload, the rows become three parallel arrays, and one statement writes everything.
orvo::Error pgsqlQ::AddMessages(const Context& ctx, const std::vector<Row>& rows,
                                const types::QueueMessage& msg) {
  if (auto err = ping(ctx)) return trace::Trace(err);
  // Without this return the statement would still insert the payload, with no row pointing to it.
  // It comes after the ping, so an empty list still reports a lost connection.
  if (rows.empty()) return {};
  if (!msg.Payload) return trace::Error("queue message without payload");
  types::MessageMeta empty;
  // Missing metadata is stored as an empty MessageMeta, not as null, so that ScanItem can decode
  // the column for each row.
  auto meta = jc::Marshal(msg.Meta ? *msg.Meta : empty);
  if (!meta) return trace::Trace(meta.error());
  // With two entries "a" and "b" this gives "X-Blacklisted-At: a, b" and a line end. An empty list
  // adds nothing, as a header without a value would go out with the mail.
  std::string listed;
  if (!msg.ListedAt.empty()) {
    listed = "X-Blacklisted-At: ";
    for (size_t i = 0; i < msg.ListedAt.size(); ++i) {
      if (i) listed += ", ";
      listed += msg.ListedAt[i];
    }
    listed += "\r\n";
  }
  const std::string full = msg.Payload->GetFullPayload();
  // The message is stored once; each row keeps only its own header.
  dbt::Bytes data;
  data.reserve(listed.size() + full.size());
  data.insert(data.end(), listed.begin(), listed.end());
  data.insert(data.end(), full.begin(), full.end());
  // The three lists must stay equally long and in the same order: unnest pairs them by position
  // and would fill a shorter one with nulls.
  std::vector<std::string> ids, rcpts, headers;
  ids.reserve(rows.size());
  rcpts.reserve(rows.size());
  headers.reserve(rows.size());
  for (const auto& r : rows) {
    // The ids are made here, one for each recipient, so each delivery can be claimed, retried and
    // deleted by itself although the payload is shared.
    ids.push_back(common::helpers::NewHexUUID());
    rcpts.push_back(r.Rcpt);
    headers.push_back(r.Header);
  }
  auto p = currentPool();
  if (!p) return trace::Trace(p.error());
  // One statement: the message and all its rows, or nothing.
  return trace::Trace(pgpool::Exec(**p).Exec(
      ctx, gq::Raw("with p as (insert into queue_payload (data) values ($1) returning id) "
                   "insert into smtp_queue (id, message_id, helo, ip, tls, sender_email, "
                   "rcpt_email, meta, payload_id, header) select r.id, $2, $3, $4, $5, $6, "
                   "r.rcpt, $7::jsonb, p.id, convert_to(r.header, 'UTF8') from p, "
                   "unnest($8::text[], $9::text[], $10::text[]) as r(id, rcpt, header)",
                   std::move(data), msg.ID, msg.Helo, msg.IP, msg.TLS, msg.SenderEmail, *meta,
                   std::move(ids), std::move(rcpts), std::move(headers))));
}

// ---- claiming and attempts -----------------------------------------------------

orvo::Result<std::vector<types::QueueItem>> pgsqlQ::GetQueueItems(const Context& ctx) {
  if (auto err = ping(ctx)) return Fail(trace::Trace(err));
  auto s = settings();
  if (!s) return trace::Failure(s);
  // PostgreSQL arrays start at 1, so the leading 0 makes retry_count + 1 the right index and a new
  // row due at once. With retry delays 60 and 300 the list is 0, 60, 300: a row with retry_count 2
  // waits 300 seconds after its last try, and one with retry_count 3 falls off the end, where
  // coalesce turns the null into 0.
  std::vector<std::int64_t> delays{0};
  for (auto d : settings_v2::S.get()->Queue.RetryStrategy.Get()) delays.push_back(d);
  // A negative limit is an error in SQL; as 0 it simply claims nothing.
  std::int64_t limit = std::max<std::int64_t>((*s)->MaxQueueItems, 0);
  auto p = currentPool();
  if (!p) return trace::Failure(p);
  std::vector<types::QueueItem> items;
  auto err = pgpool::BeginFunc(ctx, **p, [&](pgpool::Tx& tx) -> orvo::Error {
    // A row whose failed attempts outnumber a retry list shortened since is
    // due as well: its next failure is its last and ends it with a notice.
    std::vector<types::QueueItem> found;
    // Rows that another run has locked are skipped, not waited for, so several nodes can claim at
    // the same time and each gets different rows.
    auto err = pgpool::TxQuery(tx).EachRow(
        ctx,
        [&](pgpool::Rows& rows) -> orvo::Error {
          types::QueueItem it;
          if (auto e = ScanItem(rows, it, true)) return e;
          found.push_back(std::move(it));
          return {};
        },
        gq::Raw(std::string("select ") + kItemColumns +
                    ", meta::text from smtp_queue q where q.last_try_time + "
                    "coalesce(($1::int8[])[q.retry_count + 1], 0) <= " +
                    kDbNow +
                    " and not exists (select 1 from in_progress p where p.message_id = q.id)"
                    " order by q.recv_time, q.id limit $2 for update skip locked",
                delays, limit));
    if (err) return err;
    if (found.empty()) return {};
    std::vector<std::string> ids;
    for (const auto& it : found) ids.push_back(it.QId);
    // A row locked here after another run committed its claim is that run's:
    // the claim it wrote shows up now and the row is left to it.
    auto claimed = pgpool::TxSlice<std::string>(tx).Query(
        ctx, gq::Raw(std::string("insert into in_progress (message_id, created_at) "
                                 "select unnest($1::text[]), ") +
                         kDbNow + " on conflict (message_id) do nothing returning message_id::text",
                     ids));
    if (!claimed) return trace::Trace(claimed.error());
    // Walks found, not claimed, because returning promises no order and the items should stay
    // sorted by arrival. Rows lost to another run drop out, so the result can be shorter than the
    // limit.
    for (auto& it : found)
      if (std::find(claimed->begin(), claimed->end(), it.QId) != claimed->end())
        items.push_back(std::move(it));
    return {};
  });
  // Items collected before a failed commit are not returned: their claims were rolled back and
  // another run may take them.
  if (err) return Fail(trace::Trace(err));
  return items;
}

// Records a failed attempt and gives the row back. The row is next due at lastTryTime plus the
// delay for the new retryCount, as GetQueueItems works it out.
orvo::Error pgsqlQ::UpdateQueueRetry(const Context& ctx, const std::string& qId,
                                     std::int64_t retryCount, std::int64_t lastTryTime) {
  if (auto err = ping(ctx)) return trace::Trace(err);
  auto p = currentPool();
  if (!p) return trace::Trace(p.error());
  // Both changes commit together. If the claim went first on its own, another run could take the
  // row while it still showed the old try time and send it again at once.
  return trace::Trace(pgpool::BeginFunc(ctx, **p, [&](pgpool::Tx& tx) -> orvo::Error {
    auto ex = pgpool::TxExec(tx);
    if (auto err = ex.Exec(ctx, gq::Raw("update smtp_queue set nodeid = $1, retry_count = $2, "
                                        "last_try_time = $3 where id = $4",
                                        nodeId, retryCount, lastTryTime, qId)))
      return err;
    return ex.Exec(ctx, gq::Raw("delete from in_progress where message_id = $1", qId));
  }));
}

namespace {

// Removes the row and its claim together, touching the tables in the same order as
// UpdateQueueRetry. An id that is already gone matches no rows and is no error.
orvo::Error DeleteRow(const Context& ctx, pgpool::Pool& p, const std::string& qId) {
  return pgpool::BeginFunc(ctx, p, [&](pgpool::Tx& tx) -> orvo::Error {
    auto ex = pgpool::TxExec(tx);
    if (auto err = ex.Exec(ctx, gq::Raw("delete from smtp_queue where id = $1", qId))) return err;
    return ex.Exec(ctx, gq::Raw("delete from in_progress where message_id = $1", qId));
  });
}

}  // namespace

orvo::Error pgsqlQ::DeleteQueueItem(const Context& ctx, const std::string& qId) {
  if (auto err = ping(ctx)) return trace::Trace(err);
  auto p = currentPool();
  if (!p) return trace::Trace(p.error());
  return trace::Trace(DeleteRow(ctx, **p, qId));
}

// Ends a successful delivery. The set_config select runs because the insert reads from it, so
// "from nowait" must stay; its last argument limits the setting to this transaction and later
// users of the connection are unaffected. The two data-changing parts run even though nothing
// reads them. A record still inside the window keeps its old time, so repeated deliveries do not
// extend it.
orvo::Error pgsqlQ::DeleteDeliveredItem(const Context& ctx, const std::string& qId,
                                        const std::string& messageId, const std::string& rcpt) {
  if (auto err = ping(ctx)) return trace::Trace(err);
  auto p = currentPool();
  if (!p) return trace::Trace(p.error());
  // One statement, so one commit: the record, the row and its claim go
  // together. A record of the pair that has outlived the duplicate window
  // (not yet deleted) starts a new window, as a fresh record would.
  // The commit does not wait for its flush to disk: what it records is done
  // (the copy stored with a flushed commit of its own, or taken by the next
  // server). Only the database server's own crash within its flush delay
  // can lose the record, which costs a second delivery, never a message; a
  // crash of this process loses nothing. Waiting here was one of the two
  // disk flushes that each local delivery waited for.
  return trace::Trace(pgpool::Exec(**p).Exec(
      ctx, gq::Raw(fmt::format("with nowait as (select set_config('synchronous_commit', 'off', "
                               "true)), seen as (insert into id_rcpt_map (id, rcpt) select $2, $3 "
                               "from nowait on conflict (id, rcpt) do update set time = "
                               "excluded.time where "
                               "id_rcpt_map.time < {0} - $4), "
                               "gone as (delete from smtp_queue where id = $1) "
                               "delete from in_progress where message_id = $1",
                               kDbNow),
                   qId, messageId, Lower(rcpt), kSeenWindowSec)));
}

// Deletes like DeleteQueueItem but without the ping, so it never rebuilds the pool and fails at
// once if the connection is gone.
orvo::Error pgsqlQ::ClearMessage(const Context& ctx, const std::string& qId) {
  auto p = currentPool();
  if (!p) return trace::Trace(p.error());
  return trace::Trace(DeleteRow(ctx, **p, qId));
}

// Frees claims whose run has stopped renewing them, so that the rows can be claimed again. With a
// timeout of 600 and a database time of 10000, claims written before 9400 go.
orvo::Error pgsqlQ::FinishProcess(const Context& ctx) {
  auto p = currentPool();
  if (!p) return trace::Trace(p.error());
  std::int64_t timeout = settings_v2::S.get()->Queue.SendMessages.TimeoutSec.Get();
  return trace::Trace(pgpool::BeginFunc(ctx, **p, [&](pgpool::Tx& tx) -> orvo::Error {
    // Claims locked at this moment, for example by a renewal or a finishing delivery, are passed
    // over and left for the next call.
    return pgpool::TxExec(tx).Exec(
        ctx, gq::Raw(std::string("delete from in_progress where message_id in (select message_id "
                                 "from in_progress where created_at < ") +
                         kDbNow + " - $1 for update skip locked)",
                     timeout));
  }));
}

// Moves the claims' time to now so that FinishProcess leaves them alone; a long run must call it
// more often than the send timeout. It only updates: a claim that has already been dropped is not
// made again.
orvo::Error pgsqlQ::RenewClaims(const Context& ctx, const std::vector<std::string>& qIds) {
  if (qIds.empty()) return {};
  auto p = currentPool();
  if (!p) return trace::Trace(p.error());
  return trace::Trace(pgpool::Exec(**p).Exec(
      ctx, gq::Raw(std::string("update in_progress set created_at = ") + kDbNow +
                       " where message_id = any($1::text[]::bpchar[])",
                   qIds)));
}

// ---- stored messages ---------------------------------------------------------

orvo::Result<std::shared_ptr<types::MessageReaderWriter>> pgsqlQ::GetQueueItemReaderWriter(
    const Context& ctx, const std::string& qId) {
  if (auto err = ping(ctx)) return Fail(trace::Trace(err));
  auto p = currentPool();
  if (!p) return trace::Failure(p);
  std::string data;
  auto err = pgpool::Query(**p).QueryRow(
      ctx,
      gq::Raw("select q.header || p.data from smtp_queue q join queue_payload p on p.id = "
              "q.payload_id where q.id = $1",
              qId),
      data);
  // A missing row is not an error: the caller gets a null pointer and must check for it before
  // reading.
  if (err && trace::Is(err, pgpool::ErrNoRows))
    return std::shared_ptr<types::MessageReaderWriter>();
  if (err) return Fail(trace::Trace(err));
  return common::helpers::NewBytesReaderWriter(std::move(data));
}

orvo::Result<std::shared_ptr<types::ImapMessage>> pgsqlQ::GetAsImapMessage(
    const Context&, std::shared_ptr<types::MessageReaderWriter> rw) {
  return NewMessageView(std::move(rw));
}

// Starts empty and does not touch the database; nothing is queued until the message is passed to
// AddMessages.
orvo::Result<std::shared_ptr<types::MessageReaderWriter>> pgsqlQ::GetNewMsgReaderWriter(
    const Context&) {
  return common::helpers::NewBytesReaderWriter();
}

orvo::Result<std::shared_ptr<types::MessageReaderWriter>> pgsqlQ::GetTempReaderWriter(
    const Context&) {
  return common::helpers::NewBytesReaderWriter();
}

// ---- duplicates ----------------------------------------------------------------

namespace {

// Deletes what IsSeen no longer counts: it uses "<" where IsSeen uses ">=" on the same limit, so a
// record exactly 604800 seconds old is still kept by both.
orvo::Error DeleteExpiredSeen(const Context& ctx, pgpool::Pool& p) {
  return pgpool::Exec(p).Exec(
      ctx, gq::Raw(std::string("delete from id_rcpt_map where time < ") + kDbNow + " - $1",
                   kSeenWindowSec));
}

}  // namespace

// Tells whether this message was already delivered to this recipient within the last seven days.
// The recipient is compared without regard to ASCII case, the message id exactly.
orvo::Result<bool> pgsqlQ::IsSeen(const Context& ctx, const std::string& messageId,
                                  const std::string& rcpt) {
  if (auto err = ping(ctx)) return Fail(trace::Trace(err));
  auto p = currentPool();
  if (!p) return trace::Failure(p);
  // The expired records go in the same statement: one round trip. The
  // look-up does not see that deletion, so it passes over them itself.
  bool seen = false;
  auto err = pgpool::Query(**p).QueryRow(
      ctx,
      gq::Raw(fmt::format("with expired as (delete from id_rcpt_map where time < {0} - $3) "
                          "select exists (select 1 from id_rcpt_map where id = $1 and rcpt = $2 "
                          "and time >= {0} - $3)",
                          kDbNow),
              messageId, Lower(rcpt), kSeenWindowSec),
      seen);
  if (err) return Fail(trace::Trace(err));
  return seen;
}

orvo::Error pgsqlQ::MarkAsSeen(const Context& ctx, const std::string& messageId,
                               const std::string& rcpt) {
  if (auto err = ping(ctx)) return trace::Trace(err);
  auto p = currentPool();
  if (!p) return trace::Trace(p.error());
  // This must come before the insert: an expired record of the same pair would otherwise make the
  // insert do nothing and keep its old time, and the pair would soon count as unseen again.
  if (auto err = DeleteExpiredSeen(ctx, **p)) return trace::Trace(err);
  // A record still inside the window is left as it is, so the window runs from the first sighting.
  return trace::Trace(pgpool::Exec(**p).Exec(
      ctx, gq::Raw("insert into id_rcpt_map (id, rcpt) values ($1, $2) on conflict do nothing",
                   messageId, Lower(rcpt))));
}

// ---- premoderation -------------------------------------------------------------

orvo::Result<std::int64_t> pgsqlQ::AddModeratedMsgSender(const Context& ctx,
                                                         const std::string& sender) {
  return AddModeratedMsg(ctx, sender, "");
}

// Stores a held message's sender and moderator under a random positive number and returns that
// number.
orvo::Result<std::int64_t> pgsqlQ::AddModeratedMsg(const Context& ctx, const std::string& sender,
                                                   const std::string& moderator) {
  if (auto err = ping(ctx)) return Fail(trace::Trace(err));
  auto p = currentPool();
  if (!p) return trace::Failure(p);
  // The number travels in the Subject of the copy the moderator gets: it
  // must not be guessable from the time the message was held.
  for (;;) {
    std::uint64_t r = 0;
    // RAND_bytes reports success only with 1. On failure the call gives up, as a number drawn any
    // other way could be guessed.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
      return Fail(trace::Error("crypto/rand: read failed"));
    // The shift clears the top bit, so the signed result lies between 0 and 9223372036854775807
    // and never prints with a minus sign.
    auto id = static_cast<std::int64_t>(r >> 1);
    // Zero is drawn again, so a returned number is always positive.
    if (id == 0) continue;
    std::int64_t stored = 0;
    auto err = pgpool::Query(**p).QueryRow(
        ctx,
        gq::Raw("insert into moderated_messages (id, sender, moderator) values ($1, $2, $3) "
                "on conflict (id) do nothing returning id",
                id, sender, moderator),
        stored);
    if (trace::Is(err, pgpool::ErrNoRows)) continue;  // taken already: draw again
    if (err) return Fail(trace::Trace(err));
    return id;
  }
}

orvo::Result<std::string> pgsqlQ::GetModeratedMsg(const Context& ctx, std::int64_t id) {
  auto m = GetModeratedMsgRecord(ctx, id);
  if (!m) return trace::Failure(m);
  return m->Sender;
}

// An unknown id comes back as an error wrapping ErrNoRows, not as an empty record; GetModeratedMsg
// passes it on in the same way.
orvo::Result<Plugin::ModeratedMsg> pgsqlQ::GetModeratedMsgRecord(const Context& ctx,
                                                                 std::int64_t id) {
  if (auto err = ping(ctx)) return Fail(trace::Trace(err));
  auto p = currentPool();
  if (!p) return trace::Failure(p);
  ModeratedMsg m;
  auto err = pgpool::Query(**p).QueryRow(
      ctx, gq::Raw("select sender, moderator from moderated_messages where id = $1", id), m.Sender,
      m.Moderator);
  if (err) return Fail(trace::Trace(err));
  return m;
}

orvo::Error pgsqlQ::DeleteModeratedMsg(const Context& ctx, std::int64_t id) {
  if (auto err = ping(ctx)) return trace::Trace(err);
  auto p = currentPool();
  if (!p) return trace::Trace(p.error());
  return trace::Trace(
      pgpool::Exec(**p).Exec(ctx, gq::Raw("delete from moderated_messages where id = $1", id)));
}

// ---- administration ------------------------------------------------------------

std::pair<QueueCounts, orvo::Error> pgsqlQ::QueueStatus(const Context& ctx) {
  // On failure all three counts are -1, even those already read, so a broken connection cannot be
  // mistaken for an empty queue.
  QueueCounts failed{-1, -1, -1};
  auto p = currentPool();
  if (!p) return {failed, trace::Trace(p.error())};
  QueueCounts c;
  struct {
    const char* where;
    std::int64_t* out;
  } counts[] = {
      {"", &c.All}, {" where retry_count = 0", &c.Recent}, {" where retry_count > 0", &c.Failed}};
  // Each count is a statement of its own, so on a busy queue Recent and Failed need not add up to
  // All.
  for (auto& q : counts) {
    auto err = pgpool::Query(**p).QueryRow(
        ctx, gq::Raw(std::string("select count(*) from smtp_queue") + q.where), *q.out);
    if (err) return {failed, trace::Trace(err)};
  }
  return {c, {}};
}

// Lists queue rows for display without claiming or locking them, so rows now being sent appear as
// well. The metadata is left out of the items.
orvo::Result<QueueItemsPage> pgsqlQ::PeekQueueItems(const Context& ctx,
                                                    const types::Pagination& pg) {
  auto p = currentPool();
  if (!p) return trace::Failure(p);
  QueueItemsPage page;
  std::vector<gq::Value> args;
  std::string where;
  if (!pg.Search.empty()) {
    args.emplace_back(SearchPattern(pg.Search));
    where = " where sender_email ilike $1 or rcpt_email ilike $1";
  }
  // Total counts all matches before paging. It is read separately from the page, so rows that come
  // or go in between can make the two differ slightly.
  auto err = pgpool::Query(**p).QueryRow(
      ctx, gq::RawDataset("select count(*) from smtp_queue" + where, args), page.Total);
  if (err) return Fail(trace::Trace(err));
  std::string sql = std::string("select ") + kItemColumns + " from smtp_queue" + where +
                    " order by recv_time, id";
  // A page size of 0 returns every match. Placeholders are numbered by the arguments so far: with
  // a search text, page 3 of size 20 gives offset $2 = 40 and limit $3 = 20; without one they are
  // $1 and $2.
  if (pg.PageSize != 0) {
    // Pages count from 1; a page number of 0 would give a negative offset, which SQL rejects, so
    // it shows the first page.
    std::int64_t offset = std::max<std::int64_t>(pg.PageSize * (pg.PageNum - 1), 0);
    args.emplace_back(offset);
    sql += " offset $" + std::to_string(args.size());
    args.emplace_back(pg.PageSize);
    sql += " limit $" + std::to_string(args.size());
  }
  err = pgpool::Query(**p).EachRow(
      ctx,
      [&](pgpool::Rows& rows) -> orvo::Error {
        types::QueueItem it;
        if (auto e = ScanItem(rows, it, false)) return e;
        page.Items.push_back(std::move(it));
        return {};
      },
      gq::RawDataset(sql, args));
  if (err) return Fail(trace::Trace(err));
  return page;
}

// Deletes every row, or with all false only those with a failed attempt. The batches share one
// transaction, so an error in a later one brings back the rows of the earlier ones.
orvo::Error pgsqlQ::ClearAll(const Context& ctx, bool all) {
  auto p = currentPool();
  if (!p) return trace::Trace(p.error());
  std::string sql = std::string("delete from smtp_queue where id in (select id from smtp_queue") +
                    (all ? "" : " where retry_count > 0") + " limit " +
                    std::to_string(kClearBatch) + ")";
  return trace::Trace(pgpool::BeginFunc(ctx, **p, [&](pgpool::Tx& tx) -> orvo::Error {
    std::int64_t total = 0;
    for (;;) {
      // For 2500 matching rows this runs four times, deleting 1000, 1000, 500 and 0; the last one
      // ends the loop.
      auto r = tx.Query(ctx, gq::SQL{sql, {}});
      if (!r) return trace::Trace(r.error());
      auto n = Affected(*r);
      if (n == 0) break;
      total += n;
    }
    common::journal::Debug(fmt::format("smtp queue: {} rows cleared", total));
    return {};
  }));
}

// Makes failed rows due at once and gives each one attempt back: a row at retry_count 3 goes to 2,
// and with a last try at 0 its delay has long passed. Rows without a failure are left out, which
// keeps the count from going below 0. A claimed row still waits until its claim ends.
orvo::Error pgsqlQ::RetryAll(const Context& ctx) {
  auto p = currentPool();
  if (!p) return trace::Trace(p.error());
  return trace::Trace(pgpool::Exec(**p).Exec(
      ctx, gq::Raw("update smtp_queue set retry_count = retry_count - 1, last_try_time = 0 "
                   "where retry_count > 0")));
}

// Does the same for a single row. An unknown id, or a row that has not failed yet, changes nothing
// and is no error.
orvo::Error pgsqlQ::RetryMessage(const Context& ctx, const std::string& qId) {
  auto p = currentPool();
  if (!p) return trace::Trace(p.error());
  return trace::Trace(pgpool::Exec(**p).Exec(
      ctx, gq::Raw("update smtp_queue set retry_count = retry_count - 1, last_try_time = 0 "
                   "where id = $1 and retry_count > 0",
                   qId)));
}

}  // namespace orvo::plugins::smtpqueue::pgsql
