#include "internal/common/dbi/pgpool/pool.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "internal/common/dbi/pgpool/statement_cache.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/unavailable.h"

namespace orvo::common::dbi::pgpool {

namespace trace = orvo::common::trace;
using Clock = std::chrono::steady_clock;

const orvo::Error ErrNoRows = orvo::NewError("no rows in result set");
const orvo::Error ErrTxClosed = orvo::NewError("tx is closed");
const orvo::Error ErrTxCommitRollback = orvo::NewError("commit unexpectedly resulted in rollback");
const orvo::Error ErrClosedPool = orvo::NewError("closed pool");
const orvo::Error ErrStatementTimeout = orvo::Error(
    std::make_shared<orvo::WrapError>("timeout: the database did not answer in time",
                                      std::vector<orvo::Error>{common::ErrUnavailable}));
const orvo::Error ErrAcquireTimeout = orvo::Error(
    std::make_shared<orvo::WrapError>("timeout: no database connection became free in time",
                                      std::vector<orvo::Error>{common::ErrUnavailable}));

namespace {
const std::string kDBTimeoutKey = "pgpool.db_timeout";
const std::string kAffinityKey = "pgpool.affinity";
// How long work under a key waits for its busy connection (Pool::Acquire).
constexpr auto kKeyWait = std::chrono::milliseconds(20);

// The earlier of the two: an unset point is no bound.
Clock::time_point Earlier(Clock::time_point a, std::optional<Clock::time_point> b) {
  if (!b) return a;
  if (a == Clock::time_point()) return *b;
  return std::min(a, *b);
}

// When a wait that starts now must end under ctx's database time-out;
// unset without one.
Clock::time_point WaitDeadline(const Context& ctx) {
  auto d = DBTimeout(ctx);
  return d ? Clock::now() + *d : Clock::time_point();
}

// The milliseconds left until t, for poll; -1 without a bound, at least 0.
int PollMillis(Clock::time_point t) {
  if (t == Clock::time_point()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000 * 60 * 60));
}

// A failed connection attempt: its own text, and the mark that the server
// could not be reached.
orvo::Error Unreachable(const orvo::Error& err) {
  return orvo::Error(std::make_shared<orvo::WrapError>(
      err.Text(), std::vector<orvo::Error>{err, common::ErrUnavailable}));
}
}  // namespace

Context WithDBTimeout(const Context& parent, std::chrono::milliseconds d) {
  return common::WithValue(parent, kDBTimeoutKey, d);
}

std::optional<std::chrono::milliseconds> DBTimeout(const Context& ctx) {
  return ctx.ValueAs<std::chrono::milliseconds>(kDBTimeoutKey);
}

namespace detail {
struct Affinity {
  std::size_t hash = 0;
  bool generic = false;
};
}  // namespace detail

Context WithAffinity(const Context& parent, std::string_view key, bool generic) {
  return common::WithValue(parent, kAffinityKey,
                           detail::Affinity{std::hash<std::string_view>{}(key), generic});
}

std::string PgError::Text() const {
  return fmt::format("{}: {} (SQLSTATE {})", Severity, Message, Code);
}

int MinConnsFor(int maxConns) {
  int n = static_cast<int>(maxConns * 0.1);
  return n < 1 ? 1 : n;
}

namespace detail {

namespace {

// Sends the cancel requests of ended calls, in the order they come, from a
// thread of its own. libpq's request waits for the server to answer it, and
// a server that does not (stopped, or the network gone) must hold neither a
// call nor the end of a pass or of the process: no call waits for this
// thread, and it is never joined.
class CancelSender {
 public:
  static CancelSender& Get() {
    static CancelSender* s = new CancelSender();
    return *s;
  }
  // Takes c and frees it once the request has gone.
  void Send(PGcancel* c) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(c);
      if (!thread_.joinable()) thread_ = std::jthread([this] { Run(); });
    }
    cv_.notify_one();
  }

 private:
  CancelSender() = default;
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !q_.empty(); });
      PGcancel* c = q_.front();
      q_.pop_front();
      lk.unlock();
      char buf[256];
      std::ignore = PQcancel(c, buf, sizeof buf);
      PQfreeCancel(c);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PGcancel*> q_;
  std::jthread thread_;
};

std::string Trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

orvo::Error ServerError(const PGresult* r) {
  auto e = std::make_shared<PgError>();
  auto field = [r](int code) {
    const char* v = PQresultErrorField(r, code);
    return std::string(v ? v : "");
  };
  e->Severity = field(PG_DIAG_SEVERITY_NONLOCALIZED);
  if (e->Severity.empty()) e->Severity = field(PG_DIAG_SEVERITY);
  e->Code = field(PG_DIAG_SQLSTATE);
  e->Message = field(PG_DIAG_MESSAGE_PRIMARY);
  e->Detail = field(PG_DIAG_MESSAGE_DETAIL);
  e->Hint = field(PG_DIAG_MESSAGE_HINT);
  e->Where = field(PG_DIAG_CONTEXT);
  e->SchemaName = field(PG_DIAG_SCHEMA_NAME);
  e->TableName = field(PG_DIAG_TABLE_NAME);
  e->ColumnName = field(PG_DIAG_COLUMN_NAME);
  e->DataTypeName = field(PG_DIAG_DATATYPE_NAME);
  e->ConstraintName = field(PG_DIAG_CONSTRAINT_NAME);
  if (e->Code.empty() && e->Message.empty())  // made by libpq itself (a lost connection)
    return orvo::NewError(Trimmed(PQresultErrorMessage(r)));
  return orvo::Error(e);
}

void IgnoreNotice(void*, const PGresult*) {}

// The event a cancelled context raises to wake a waiting call. A cancel
// callback may still run after the call has ended; it holds the event open
// so that it never writes to a descriptor that was closed and reused.
class WakeEvent {
 public:
  WakeEvent() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~WakeEvent() {
    if (fd_ >= 0) close(fd_);
  }
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  int fd() const { return fd_; }
  void Raise() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
  }
  void Drain() const {
    std::uint64_t v;
    while (read(fd_, &v, sizeof v) > 0) {
    }
  }

 private:
  int fd_;
};

// Runs fn when ctx ends, for the life of the guard. The process-wide
// background context never ends: nothing is registered on it, so that calls
// on it share no lock.
class OnEnd {
 public:
  template <class F>
  OnEnd(const Context& ctx, F&& fn) {
    if (ctx.state() != Context::Background().state()) g_.emplace(ctx, std::forward<F>(fn));
  }

 private:
  std::optional<CancelGuard> g_;
};

}  // namespace

// One open connection. Calls wait on the socket and on a wake-up event, so
// that a cancelled context is noticed while the server works: the statement
// is then cancelled on the server and the call returns at once. The
// connection is given up, since its statement may still be running.
class Connection {
 public:
  ~Connection() {
    if (pg_) PQfinish(pg_);
  }

  static orvo::Result<std::unique_ptr<Connection>> Open(const Context& ctx, const Config& cfg) {
    if (auto e = ctx.Err()) return Fail(e);
    std::vector<std::pair<std::string, std::string>> kv = {
        {"host", cfg.Host},         {"port", fmt::format("{}", cfg.Port)},
        {"dbname", cfg.Database},   {"user", cfg.User},
        {"password", cfg.Password}, {"client_encoding", "UTF8"},
    };
    if (!cfg.SSLMode.empty()) kv.emplace_back("sslmode", cfg.SSLMode);
    // A statement sent again runs prepared (StatementCache), and is planned
    // for its values at every call as an unnamed one is: a plan made once for
    // any value (the server's choice after five calls) reads a whole folder
    // where the values would pick an index (a full-text search). The
    // caller's own options come after this one and so win.
    std::string options = "-c plan_cache_mode=force_custom_plan";
    for (const auto& [k, v] : cfg.Params)
      if (k == "options") options += " " + v;
    kv.emplace_back("options", options);
    for (const auto& p : cfg.Params)
      if (p.first != "options") kv.push_back(p);
    std::vector<const char*> keys, vals;
    for (const auto& [k, v] : kv) {
      if (v.empty()) continue;  // libpq's own default
      keys.push_back(k.c_str());
      vals.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    vals.push_back(nullptr);

    auto c = std::unique_ptr<Connection>(new Connection());
    c->affinity_ = cfg.Affinity;
    c->wake_ = std::make_shared<WakeEvent>();
    if (c->wake_->fd() < 0) return Fail(orvo::Wrapf("eventfd: {}", std::strerror(errno)));
    // expand_dbname 0: the database name is only a name, never a connection string.
    c->pg_ = PQconnectStartParams(keys.data(), vals.data(), 0);
    if (!c->pg_) return Fail(orvo::NewError("out of memory"));
    if (PQstatus(c->pg_) == CONNECTION_BAD) return Fail(c->ConnError());

    OnEnd guard(ctx, [w = c->wake_] { w->Raise(); });
    auto deadline = Earlier(Clock::now() + cfg.ConnectTimeout,
                            DBTimeout(ctx) ? std::optional(WaitDeadline(ctx)) : std::nullopt);
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return Fail(c->ConnError());
      if (auto e = ctx.Err()) return Fail(e);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Fail(orvo::NewError("timeout: connecting to the server"));
      pollfd fds[2] = {{PQsocket(c->pg_), short(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
                       {c->wake_->fd(), POLLIN, 0}};
      int n = poll(fds, 2, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) return Fail(orvo::Wrapf("poll: {}", std::strerror(errno)));
      if (fds[1].revents) c->wake_->Drain();
      if (n > 0 && fds[0].revents) st = PQconnectPoll(c->pg_);
    }
    PQsetNoticeReceiver(c->pg_, IgnoreNotice, nullptr);
    // Statements go out without blocking, so that a server that takes no
    // bytes holds a call no longer than its time-out (Flush).
    if (PQsetnonblocking(c->pg_, 1) != 0) return Fail(c->ConnError());
    return c;
  }

  // One statement with bound parameters, results in binary form.
  orvo::Result<ResultPtr> Query(const Context& ctx, const gq::SQL& sql) {
    if (auto e = Send(ctx, sql)) return Fail(e);
    auto r = Collect(ctx);
    if (!r && Stale(r.error())) {
      if (auto e = Send(ctx, sql)) return Fail(e);
      return Collect(ctx);
    }
    return r;
  }

  // Starts one statement whose rows come one result each; gives its first
  // row, or none when it had no rows.
  orvo::Result<ResultPtr> StartStream(const Context& ctx, const gq::SQL& sql) {
    for (bool again = false;; again = true) {
      if (auto e = Send(ctx, sql)) return Fail(e);
      if (!PQsetSingleRowMode(pg_)) {
        broken_ = true;
        return Fail(orvo::NewError("can't read the rows one at a time"));
      }
      streaming_ = true;
      singleRowSet_ = true;
      auto first = StreamNext(ctx);
      if (!first && !again && Stale(first.error())) continue;
      return first;
    }
  }

  // The next row of the streamed statement, or none after the last. An error
  // ends the stream; the results still due are read first, so that the
  // connection can go on.
  orvo::Result<ResultPtr> StreamNext(const Context& ctx) {
    for (;;) {
      if (auto e = AwaitResult(ctx)) {
        streaming_ = false;
        return Fail(e);
      }
      PGresult* r = PQgetResult(pg_);
      if (!r) {
        streaming_ = false;
        if (Broken()) return Fail(ConnError());
        return ResultPtr(nullptr, PQclear);
      }
      ResultPtr res(r, PQclear);
      switch (PQresultStatus(r)) {
        case PGRES_SINGLE_TUPLE:
          return res;
        case PGRES_FATAL_ERROR:
        case PGRES_NONFATAL_ERROR:
        case PGRES_BAD_RESPONSE: {
          orvo::Error err = ServerError(r);
          res.reset();
          while (!AwaitResult(ctx)) {
            PGresult* rest = PQgetResult(pg_);
            if (!rest) break;
            PQclear(rest);
          }
          streaming_ = false;
          if (ctx.Done()) return Fail(ctx.Err());
          return Fail(err);
        }
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          broken_ = true;
          streaming_ = false;
          return Fail(orvo::NewError("COPY statements are not supported"));
        default:
          break;  // the end of the rows; the end of the results follows
      }
    }
  }

  // A stream given up before its end: the statement is cancelled and the
  // connection, in an unknown state, is not used again.
  void AbandonStream() {
    if (PGcancel* c = PQgetCancel(pg_)) CancelSender::Get().Send(c);
    broken_ = true;
    streaming_ = false;
  }

 private:
  orvo::Error Send(const Context& ctx, const gq::SQL& sql) {
    if (streaming_) return orvo::NewError("a row stream is still open on the connection");
    if (auto e = PlanModeFor(ctx)) return e;
    if (auto e = Dispatch(ctx, sql, StatementNameFor(ctx, sql))) return e;
    return Flush(ctx);
  }

  // The statement's parameters in libpq's form, and the name it goes under
  // (StatementName), or the error of either.
  struct Bound {
    std::vector<types::Param> params;
    std::vector<Oid> types;
    std::string name;
    orvo::Error err;
  };
  Bound StatementNameFor(const Context& ctx, const gq::SQL& sql) {
    Bound b;
    b.params.reserve(sql.args.size());
    for (const auto& v : sql.args) {
      auto p = types::ToParam(v);
      if (!p) {
        b.err = p.error();
        return b;
      }
      b.params.push_back(std::move(*p));
    }
    for (const auto& p : b.params) b.types.push_back(p.type);
    if (auto e = ctx.Err()) {
      b.err = e;
      return b;
    }
    auto name = StatementName(ctx, sql.text, b.types);
    if (!name)
      b.err = name.error();
    else
      b.name = std::move(*name);
    return b;
  }

  // Queues the statement in libpq's output buffer; Flush sends it.
  orvo::Error Dispatch(const Context&, const gq::SQL& sql, const Bound& b) {
    if (b.err) return b.err;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const auto& p : b.params) {
      values.push_back(p.null ? nullptr : p.data.c_str());
      lengths.push_back(static_cast<int>(p.data.size()));
      formats.push_back(p.format);
    }
    int n = static_cast<int>(b.params.size());
    bool sent = b.name.empty() ? PQsendQueryParams(pg_, sql.text.c_str(), n, b.types.data(),
                                                   values.data(), lengths.data(), formats.data(), 1)
                               : PQsendQueryPrepared(pg_, b.name.c_str(), n, values.data(),
                                                     lengths.data(), formats.data(), 1);
    if (!sent) return SendError();
    if (PQpipelineStatus(pg_) == PQ_PIPELINE_OFF) singleRowSet_ = false;
    return {};
  }

 public:
  // The statements sent together and answered together, one round trip in
  // all (libpq's pipeline mode), after begin when it is not empty: the
  // BEGIN of a transaction goes with its first statements. The result of
  // each statement in order. The first error is the call's; the statements
  // after it did not run, and a transaction they ran in has failed.
  orvo::Result<std::vector<ResultPtr>> Pipeline(const Context& ctx, const std::string& begin,
                                                const std::vector<gq::SQL>& sqls) {
    if (auto e = StartPipeline(ctx, begin, sqls, false)) return Fail(e);
    std::vector<ResultPtr> out;
    out.reserve(sqls.size());
    for (;;) {
      auto r = PipelineNext(ctx);
      if (!r) return Fail(r.error());
      if (!*r) return out;
      out.push_back(std::move(**r));
    }
  }

  // Sends the statements of a pipeline as Pipeline does and leaves their
  // results to PipelineNext; until it has given the last, the connection
  // runs nothing else. With eachAtOnce the server sends each statement's
  // result as soon as it is done, rather than when its output buffer fills
  // or the pipeline ends.
  orvo::Error StartPipeline(const Context& ctx, const std::string& begin,
                            const std::vector<gq::SQL>& sqls, bool eachAtOnce) {
    if (streaming_) return orvo::NewError("a row stream is still open on the connection");
    if (auto e = ctx.Err()) return e;
    if (auto e = PlanModeFor(ctx)) return e;
    // The names first: preparing a statement takes a round trip of its own,
    // which cannot be inside the pipeline.
    std::vector<Bound> bound;
    pipeKeys_.clear();
    for (const auto& sql : sqls) {
      bound.push_back(StatementNameFor(ctx, sql));
      if (bound.back().err) return bound.back().err;
      pipeKeys_.emplace_back(sentKey_, sentCached_);
    }
    if (!PQenterPipelineMode(pg_)) return SendError();
    // A pipeline that could not be sent whole leaves the connection in an
    // unknown state: it is not used again.
    auto failed = [this](orvo::Error e) {
      broken_ = true;
      return e;
    };
    // libpq (15) keeps the single-row mode of the last stream for the first
    // statement of a pipeline that follows it without another statement
    // between: an empty statement takes it where no BEGIN comes first.
    const std::string& opening = begin.empty() && singleRowSet_ ? kEmptyStatement : begin;
    const int first = opening.empty() && !singleRowSet_ ? 0 : 1;
    if (first && !PQsendQueryParams(pg_, opening.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0))
      return failed(SendError());
    singleRowSet_ = false;
    for (std::size_t i = 0; i < sqls.size(); ++i) {
      if (auto e = Dispatch(ctx, sqls[i], bound[i])) return failed(e);
      if (eachAtOnce && !PQsendFlushRequest(pg_)) return failed(SendError());
    }
    if (!PQpipelineSync(pg_)) return failed(SendError());
    if (auto e = Flush(ctx)) return failed(e);
    pipeFirst_ = first;
    pipeAt_ = 0;
    pipeQueries_ = first + static_cast<int>(sqls.size());
    streaming_ = true;
    return {};
  }

  // The result of the pipeline's next statement, as soon as it has come
  // whole; none after the last, when the connection is out of pipeline
  // mode and free again. An error (the first statement that failed, or the
  // connection's) ends the pipeline: the results still due are read first,
  // so that the connection can go on.
  orvo::Result<std::optional<ResultPtr>> PipelineNext(const Context& ctx) {
    orvo::Error firstErr;
    int failedAt = -1;
    while (pipeAt_ < pipeQueries_ && !Broken()) {
      auto got = ReadResults(ctx);
      if (!got) {
        streaming_ = false;
        return Fail(got.error());
      }
      const int q = pipeAt_++;
      if (got->err && !firstErr) {
        firstErr = std::move(got->err);
        failedAt = q;
      }
      if (!firstErr && q >= pipeFirst_) return std::optional<ResultPtr>(std::move(got->last));
    }
    streaming_ = false;
    // The pipeline's end; the connection goes on as it was outside one.
    if (!Broken()) {
      if (auto e = AwaitResult(ctx)) return Fail(e);
      PGresult* r = PQgetResult(pg_);
      if (!r || PQresultStatus(r) != PGRES_PIPELINE_SYNC) broken_ = true;
      if (r) PQclear(r);
    }
    if (!Broken() && !PQexitPipelineMode(pg_)) broken_ = true;
    if (firstErr) {
      if (failedAt >= pipeFirst_) {
        // A prepared statement that no longer fits is prepared anew next time.
        const auto& [key, cached] = pipeKeys_[static_cast<std::size_t>(failedAt - pipeFirst_)];
        sentKey_ = key;
        sentCached_ = cached;
        std::ignore = Stale(firstErr);
      }
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail(firstErr);
    }
    if (Broken()) return Fail(ConnError());
    return std::optional<ResultPtr>();
  }

  bool InTransaction() const {
    auto st = PQtransactionStatus(pg_);
    return st == PQTRANS_INTRANS || st == PQTRANS_INERROR;
  }

 private:
  // Sets how the connection plans a prepared statement to what ctx asks
  // (WithAffinity): once for any value, or for the values at each call (the
  // connection's own setting, which RESET brings back). Only between
  // transactions, where the setting cannot be undone by a rollback; a
  // transaction keeps the setting it began with.
  orvo::Error PlanModeFor(const Context& ctx) {
    if (!affinity_) return {};
    auto a = ctx.ValueAs<Affinity>(kAffinityKey);
    const bool generic = a && a->generic;
    if (generic == generic_ || PQtransactionStatus(pg_) != PQTRANS_IDLE) return {};
    if (auto e = Script(ctx, generic ? "SET plan_cache_mode = force_generic_plan"
                                     : "RESET plan_cache_mode"))
      return e;
    generic_ = generic;
    return {};
  }

  // The name to send the statement under, prepared on the server by now, or
  // empty to send it unnamed (parsed and planned for this call alone). It is
  // prepared the second time this connection sends it (see StatementCache);
  // in a failed transaction every statement fails anyway, so nothing is
  // prepared or looked up there. An error is the statement's own (its text
  // does not parse, a table is missing) or the connection's.
  orvo::Result<std::string> StatementName(const Context& ctx, const std::string& text,
                                          const std::vector<Oid>& types) {
    sentKey_.clear();
    sentCached_ = false;
    if (PQtransactionStatus(pg_) == PQTRANS_INERROR) return std::string();
    std::string key = StatementCache::Key(text, types);
    if (const std::string* name = stmts_.Get(key)) {
      sentKey_ = std::move(key);
      sentCached_ = true;
      return *name;
    }
    // What fell out goes at the first chance, whether or not this one is
    // prepared now.
    if (auto e = DeallocatePending(ctx)) return Fail(e);
    if (!stmts_.SeenBefore(key)) return std::string();
    if (!stmts_.CanAdd()) return std::string();
    std::string name = stmts_.NextName();
    if (!PQsendPrepare(pg_, name.c_str(), text.c_str(), static_cast<int>(types.size()),
                       types.data()))
      return Fail(SendError());
    singleRowSet_ = false;
    if (auto e = Flush(ctx)) return Fail(e);
    if (auto r = Collect(ctx); !r) return Fail(r.error());
    stmts_.Put(key, name);
    sentKey_ = std::move(key);
    return name;
  }

  // Deallocates the statements fallen out of the cache, a batch at a time,
  // outside a transaction (where a failure cannot end one). A name that is
  // gone already (DISCARD ALL) fails the batch: the server has none of them
  // to keep then, or keeps a few until the connection closes; only a broken
  // connection is an error.
  orvo::Error DeallocatePending(const Context& ctx) {
    if (stmts_.Pending().size() < StatementCache::kPendingBatch ||
        PQtransactionStatus(pg_) != PQTRANS_IDLE)
      return {};
    std::string text = stmts_.DeallocateText();
    stmts_.ClearPending();
    auto e = Script(ctx, text);
    if (e && Broken()) return e;
    return {};
  }

  // Whether err says that the named statement just sent no longer fits the
  // server (a table under it changed the type of its rows, "cached plan must
  // not change result type") or is gone there. It is forgotten, to be
  // prepared anew at its next sending; true when it is worth sending again
  // at once: outside a transaction, where the failed call left nothing
  // behind. Inside one the transaction has failed with the error.
  bool Stale(const orvo::Error& err) {
    if (!sentCached_) return false;
    auto* pg = trace::As<PgError>(err);
    if (!pg || (pg->Code != "0A000" && pg->Code != "26000")) return false;
    stmts_.Drop(sentKey_, pg->Code == "0A000");
    sentCached_ = false;
    return !Broken() && PQtransactionStatus(pg_) == PQTRANS_IDLE;
  }

  // Waits until what was sent has left, reading what the server sends
  // meanwhile (it may answer while a large statement still goes out).
  orvo::Error Flush(const Context& ctx) {
    auto deadline = WaitDeadline(ctx);
    OnEnd guard(ctx, [w = wake_] { w->Raise(); });
    for (;;) {
      int r = PQflush(pg_);
      if (r == 0) return {};
      if (r < 0) return SendError();
      if (ctx.Done()) return Abandon(ctx.Err());
      if (deadline != Clock::time_point() && Clock::now() >= deadline)
        return Abandon(ErrStatementTimeout);
      pollfd fds[2] = {{PQsocket(pg_), POLLIN | POLLOUT, 0}, {wake_->fd(), POLLIN, 0}};
      int n = poll(fds, 2, PollMillis(deadline));
      if (n < 0 && errno != EINTR) {
        broken_ = true;
        return orvo::Wrapf("poll: {}", std::strerror(errno));
      }
      if (n <= 0) continue;
      if (fds[1].revents) wake_->Drain();
      if ((fds[0].revents & POLLIN) && !PQconsumeInput(pg_)) return SendError();
    }
  }

  // Gives up the statement under way: it is cancelled on the server and
  // the connection, in an unknown state, is not used again.
  orvo::Error Abandon(orvo::Error why) {
    if (PGcancel* c = PQgetCancel(pg_)) CancelSender::Get().Send(c);
    broken_ = true;
    return why;
  }

 public:
  // SQL text of any number of statements, no parameters.
  orvo::Error Script(const Context& ctx, const std::string& sql) {
    if (streaming_) return orvo::NewError("a row stream is still open on the connection");
    if (auto e = ctx.Err()) return e;
    if (!PQsendQuery(pg_, sql.c_str())) return SendError();
    singleRowSet_ = false;
    if (auto e = Flush(ctx)) return e;
    auto r = Collect(ctx);
    return r ? orvo::Error() : r.error();
  }

  bool Broken() const { return broken_ || PQstatus(pg_) != CONNECTION_OK; }
  void MarkBroken() { broken_ = true; }
  bool Idle() const { return PQtransactionStatus(pg_) == PQTRANS_IDLE; }

  // An idle connection that the server has closed meanwhile shows as
  // readable; reading then finds the end. A server that ends a connection
  // sends its reason first: the end is found by reading on while the socket
  // stays readable.
  bool StillAlive() {
    if (Broken()) return false;
    for (int reads = 0; reads < 8; ++reads) {
      pollfd fd{PQsocket(pg_), POLLIN, 0};
      if (poll(&fd, 1, 0) <= 0) break;
      if (!PQconsumeInput(pg_)) return false;
      while (PGnotify* n = PQnotifies(pg_)) PQfreemem(n);
    }
    return PQstatus(pg_) == CONNECTION_OK;
  }

  Clock::time_point lastUsed = Clock::now();
  // The pool's place it holds (Pool::places_).
  int place = -1;

 private:
  Connection() = default;

  orvo::Error ConnError() const { return orvo::NewError(Trimmed(PQerrorMessage(pg_))); }
  orvo::Error SendError() {
    broken_ = broken_ || PQstatus(pg_) != CONNECTION_OK;
    return ConnError();
  }

  // Waits until a result can be taken without blocking. A context that ends
  // meanwhile cancels the statement on the server and gives up the
  // connection; a lost connection is left for PQgetResult to report.
  orvo::Error AwaitResult(const Context& ctx) {
    if (!PQisBusy(pg_)) return {};
    OnEnd guard(ctx, [w = wake_] { w->Raise(); });
    auto deadline = WaitDeadline(ctx);
    while (PQisBusy(pg_)) {
      if (ctx.Done()) return Abandon(ctx.Err());
      if (deadline != Clock::time_point() && Clock::now() >= deadline)
        return Abandon(ErrStatementTimeout);
      pollfd fds[2] = {{PQsocket(pg_), POLLIN, 0}, {wake_->fd(), POLLIN, 0}};
      int n = poll(fds, 2, PollMillis(deadline));
      if (n < 0 && errno != EINTR) {
        broken_ = true;
        return orvo::Wrapf("poll: {}", std::strerror(errno));
      }
      if (n <= 0) continue;
      if (fds[1].revents) wake_->Drain();
      if (fds[0].revents && !PQconsumeInput(pg_)) {
        broken_ = true;
        break;
      }
    }
    return {};
  }

  // What the results up to libpq's end mark came to: the last that is no
  // error, and the first error.
  struct Results {
    ResultPtr last{nullptr, PQclear};
    orvo::Error err;
  };

  // Reads results up to the end libpq marks with none: those of one
  // statement, alone or in a pipeline, or those of a script. The first error
  // is kept and no result after it; otherwise the last result (in row-by-row
  // mode the empty one after the rows). A pipeline's statement skipped after
  // an earlier one failed has none. A failed wait or a COPY ends the reading
  // with an error of its own.
  orvo::Result<Results> ReadResults(const Context& ctx) {
    Results got;
    for (;;) {
      if (auto e = AwaitResult(ctx)) return Fail(e);
      PGresult* r = PQgetResult(pg_);
      if (!r) return got;
      ResultPtr res(r, PQclear);
      switch (PQresultStatus(r)) {
        case PGRES_FATAL_ERROR:
        case PGRES_NONFATAL_ERROR:
        case PGRES_BAD_RESPONSE:
          if (!got.err) got.err = ServerError(r);
          break;
        case PGRES_PIPELINE_ABORTED:
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          // COPY is not part of this layer; leave the connection rather than
          // guess at the protocol state.
          broken_ = true;
          return Fail(orvo::NewError("COPY statements are not supported"));
        default:
          if (!got.err) got.last = std::move(res);
      }
    }
  }

  // The result of what went out outside a pipeline (of a script, its last
  // statement's); a lost connection is an error even after whole results.
  orvo::Result<ResultPtr> Collect(const Context& ctx) {
    auto got = ReadResults(ctx);
    if (!got) return Fail(got.error());
    orvo::Error err = std::move(got->err);
    if (Broken() && !err) err = ConnError();
    if (err) {
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail(err);
    }
    if (!got->last) return Fail(orvo::NewError("no result from the server"));
    return std::move(got->last);
  }

  PGconn* pg_ = nullptr;
  std::shared_ptr<WakeEvent> wake_;
  // A stream's single-row mode may still be set for the next statement:
  // none went out since the stream.
  bool singleRowSet_ = false;
  inline static const std::string kEmptyStatement;
  bool broken_ = false;
  // A streamed statement or a pipeline has results still due.
  bool streaming_ = false;
  // The pipeline under way: its statements' cache keys and whether each was
  // prepared before (sentKey_ and sentCached_), whether an opening statement
  // comes before them, and how many results were read of how many.
  std::vector<std::pair<std::string, bool>> pipeKeys_;
  int pipeFirst_ = 0, pipeAt_ = 0, pipeQueries_ = 0;
  StatementCache stmts_;
  // Prepared statements are planned once for any value (PlanModeFor), in
  // a pool of Config::Affinity.
  bool affinity_ = false;
  bool generic_ = false;
  // The key of the statement last sent under a name, and whether that name
  // was prepared before the call (only such a one can be stale).
  std::string sentKey_;
  bool sentCached_ = false;
};

}  // namespace detail

// ---- rows ----

Rows::Rows(detail::ResultPtr r) : r_(std::move(r)) {
  rows_ = PQntuples(r_.get());
  cols_ = PQnfields(r_.get());
  types_.resize(cols_);
  for (int i = 0; i < cols_; ++i) types_[i] = PQftype(r_.get(), i);
}

orvo::Error Rows::CountMismatch(std::size_t targets) const {
  return orvo::Wrapf("the row has {} columns but {} targets were given", cols_, targets);
}

orvo::Error Rows::ScanError(int col, const orvo::Error& e) const {
  return orvo::Wrapf("can't scan into dest[{}] (column {}): {}", col, ColumnName(col), orvo::W(e));
}

// ---- borrowed connections ----

Conn::Conn(std::shared_ptr<Pool> pool, std::unique_ptr<detail::Connection> c)
    : pool_(std::move(pool)), c_(std::move(c)) {}
Conn::Conn() = default;
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    c_ = std::move(o.c_);
  }
  return *this;
}
Conn::~Conn() { Release(); }

void Conn::Release() {
  if (c_ && pool_) pool_->Give(std::move(c_));
  c_.reset();
  pool_.reset();
}

orvo::Result<Rows> Conn::Query(const Context& ctx, const gq::SQL& sql) {
  if (!c_) return Fail(ErrClosedPool);
  auto r = c_->Query(ctx, sql);
  c_->lastUsed = Clock::now();
  if (!r) return Fail(r.error());
  return Rows(std::move(*r));
}

orvo::Error Conn::ExecScript(const Context& ctx, const std::string& sql) {
  if (!c_) return ErrClosedPool;
  auto e = c_->Script(ctx, sql);
  c_->lastUsed = Clock::now();
  return e;
}

orvo::Result<std::vector<Rows>> Conn::Pipeline(const Context& ctx, const std::string& begin,
                                               const std::vector<gq::SQL>& sqls) {
  if (!c_) return Fail(ErrClosedPool);
  auto r = c_->Pipeline(ctx, begin, sqls);
  c_->lastUsed = Clock::now();
  if (!r) return Fail(r.error());
  std::vector<Rows> out;
  out.reserve(r->size());
  for (auto& res : *r) out.emplace_back(std::move(res));
  return out;
}

orvo::Result<PipelineRows> Conn::PipelineStream(const Context& ctx, const std::string& begin,
                                                const std::vector<gq::SQL>& sqls) {
  if (!c_) return Fail(ErrClosedPool);
  auto e = c_->StartPipeline(ctx, begin, sqls, true);
  c_->lastUsed = Clock::now();
  if (e) return Fail(e);
  return PipelineRows(c_.get());
}

bool Conn::InTransaction() const { return c_ && c_->InTransaction(); }

orvo::Result<RowStream> Conn::Stream(const Context& ctx, const gq::SQL& sql) {
  if (!c_) return Fail(ErrClosedPool);
  auto first = c_->StartStream(ctx, sql);
  c_->lastUsed = Clock::now();
  if (!first) return Fail(first.error());
  RowStream s(*first ? c_.get() : nullptr);
  s.first_ = std::move(*first);
  return s;
}

// ---- streamed rows ----

RowStream::RowStream(RowStream&& o) noexcept
    : c_(std::exchange(o.c_, nullptr)), row_(std::move(o.row_)), first_(std::move(o.first_)) {
  o.row_.reset();
}

RowStream::~RowStream() {
  if (c_) c_->AbandonStream();
}

void RowStream::End() {
  c_ = nullptr;
  row_.reset();
  first_.reset();
}

orvo::Result<bool> RowStream::Next(const Context& ctx) {
  if (!c_) return false;
  detail::ResultPtr r = std::move(first_);
  if (!r) {
    auto n = c_->StreamNext(ctx);
    c_->lastUsed = Clock::now();
    if (!n) {
      End();
      return Fail(n.error());
    }
    r = std::move(*n);
  }
  if (!r) {
    End();
    return false;
  }
  row_.reset();  // the row before goes first: one row in memory at a time
  row_.emplace(std::move(r));
  row_->Next();
  return true;
}

orvo::Error RowStream::Close(const Context& ctx) {
  row_.reset();
  first_.reset();
  while (c_) {
    auto n = c_->StreamNext(ctx);
    if (!n) {
      End();
      return n.error();
    }
    if (!*n) End();
  }
  return {};
}

// ---- a pipeline's results one at a time ----

PipelineRows::PipelineRows(PipelineRows&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}

PipelineRows::~PipelineRows() {
  if (c_) c_->AbandonStream();
}

orvo::Result<std::optional<Rows>> PipelineRows::Next(const Context& ctx) {
  if (!c_) return std::optional<Rows>();
  auto r = c_->PipelineNext(ctx);
  c_->lastUsed = Clock::now();
  if (!r || !*r) c_ = nullptr;
  if (!r) return Fail(r.error());
  if (!*r) return std::optional<Rows>();
  return std::optional<Rows>(Rows(std::move(**r)));
}

orvo::Error PipelineRows::Close(const Context& ctx) {
  while (c_) {
    auto r = Next(ctx);
    if (!r) return r.error();
  }
  return {};
}

// ---- transactions ----

Tx::~Tx() {
  if (closed_ || !c_) return;
  // The caller's context may be what ended the work; the roll back gets its own.
  auto [ctx, cancel] = common::WithTimeout(Context::Background(), std::chrono::seconds(5));
  if (auto e = Rollback(ctx)) journal::Debug(trace::Trace(e));
  cancel();
}

orvo::Error Tx::Commit(const Context& ctx) {
  if (closed_) return ErrTxClosed;
  closed_ = true;
  if (!begin_.empty()) {
    // Nothing ran: there is nothing to commit.
    c_.Release();
    return {};
  }
  auto r = c_.Query(ctx, gq::SQL{"COMMIT", {}});
  c_.Release();
  if (!r) return r.error();
  if (r->CommandTag() == "ROLLBACK") return ErrTxCommitRollback;
  return {};
}

orvo::Error Tx::Rollback(const Context& ctx) {
  if (closed_) return ErrTxClosed;
  closed_ = true;
  if (!begin_.empty()) {
    c_.Release();
    return {};
  }
  auto e = c_.ExecScript(ctx, "ROLLBACK");
  c_.Release();  // a connection still inside the transaction is closed, not reused
  return e;
}

orvo::Result<Rows> Tx::Query(const Context& ctx, const gq::SQL& sql) {
  if (closed_) return Fail(ErrTxClosed);
  if (begin_.empty()) return c_.Query(ctx, sql);
  auto r = Pipeline(ctx, {sql});
  if (!r) return Fail(r.error());
  return std::move(r->front());
}

orvo::Result<std::vector<Rows>> Tx::Pipeline(const Context& ctx, const std::vector<gq::SQL>& sqls) {
  if (closed_) return Fail(ErrTxClosed);
  std::string begin = std::exchange(begin_, std::string());
  auto r = c_.Pipeline(ctx, begin, sqls);
  if (!r && !begin.empty() && !c_.InTransaction()) {
    // The BEGIN itself did not take: no later statement may run outside
    // the transaction.
    closed_ = true;
    c_.Release();
  }
  return r;
}

orvo::Result<RowStream> Tx::Stream(const Context& ctx, const gq::SQL& sql) {
  if (closed_) return Fail(ErrTxClosed);
  if (!begin_.empty()) {
    // Rows come one at a time only for a statement sent alone.
    if (auto e = c_.ExecScript(ctx, begin_)) {
      closed_ = true;
      c_.Release();
      return Fail(e);
    }
    begin_.clear();
  }
  return c_.Stream(ctx, sql);
}

// ---- pool ----

orvo::Result<std::shared_ptr<Pool>> Pool::New(Config cfg) {
  if (cfg.MaxConns < 1) return Fail(orvo::NewError("pool size must be at least 1"));
  if (cfg.MinConns < 0) cfg.MinConns = MinConnsFor(cfg.MaxConns);
  if (cfg.MinConns > cfg.MaxConns)
    return Fail(orvo::NewError("the smallest pool size must lie between 0 and the largest"));
  // libpq reads a comma in a host as a list of hosts.
  if (cfg.Host.find(',') != std::string::npos)
    return Fail(orvo::Wrapf("invalid host \"{}\"", cfg.Host));
  if (cfg.Port <= 0 || cfg.Port > 65535) return Fail(orvo::Wrapf("invalid port {}", cfg.Port));
  auto p = std::shared_ptr<Pool>(new Pool(std::move(cfg)));
  p->maint_ = std::jthread([raw = p.get()](std::stop_token st) { raw->Maintain(st); });
  return p;
}

Pool::Pool(Config cfg)
    : cfg_(std::move(cfg)),
      stop_(common::WithCancel(Context::Background())),
      places_(static_cast<std::size_t>(cfg_.MaxConns), false) {}

void Pool::Forget(int place) {
  --total_;
  if (place >= 0) places_[static_cast<std::size_t>(place)] = false;
}

int Pool::TakePlace(int preferred) {
  if (preferred < 0 || places_[static_cast<std::size_t>(preferred)]) {
    auto free = std::find(places_.begin(), places_.end(), false);
    // Every place taken cannot be while total_ < MaxConns.
    preferred = free == places_.end() ? -1 : static_cast<int>(free - places_.begin());
  }
  if (preferred >= 0) places_[static_cast<std::size_t>(preferred)] = true;
  ++total_;
  return preferred;
}

Pool::~Pool() {
  Close();
  if (maint_.joinable()) {
    maint_.request_stop();
    cv_.notify_all();
    maint_.join();
  }
}

void Pool::Close() {
  std::deque<std::unique_ptr<detail::Connection>> idle;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    for (const auto& c : idle) Forget(c->place);
  }
  stop_.second();
  cv_.notify_all();
}

bool Pool::IsClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

PoolStat Pool::Stat() const {
  std::lock_guard lk(mu_);
  return PoolStat{total_, static_cast<int>(idle_.size()), acquired_};
}

orvo::Result<Conn> Pool::Acquire(const Context& ctx) {
  // Wakes the wait below when ctx ends; taking the lock first means the
  // waiter is either not yet waiting (and sees Done) or is woken. The guard
  // outlives the lock below: its removal waits for a wake-up in progress.
  detail::OnEnd guard(ctx, [w = weak_from_this()] {
    if (auto p = w.lock()) {
      { std::lock_guard lk(p->mu_); }
      p->cv_.notify_all();
    }
  });
  const Clock::time_point acquireBy = WaitDeadline(ctx);
  // The place of the key's connection, when there is a key.
  const auto affinity =
      cfg_.Affinity ? ctx.ValueAs<detail::Affinity>(kAffinityKey) : std::nullopt;
  const int preferred =
      affinity ? static_cast<int>(affinity->hash % static_cast<std::size_t>(cfg_.MaxConns)) : -1;
  // A busy connection of the key is waited for a little before another is
  // taken: it is mostly lent for one statement or a short transaction (of
  // the key's work, which would queue behind it for the mailbox's locks
  // anyway), and a statement planned anew costs more than that wait.
  const Clock::time_point keyWaitUntil =
      preferred >= 0 ? Clock::now() + kKeyWait : Clock::time_point();
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return Fail(ErrClosedPool);
    if (auto e = ctx.Err()) return Fail(e);
    bool open =
        total_ < cfg_.MaxConns && (idle_.empty() || (preferred >= 0 && !places_[preferred]));
    if (preferred >= 0 && places_[preferred]) {
      // The key's connection, when it is idle, is the one taken next.
      auto it = std::find_if(idle_.begin(), idle_.end(),
                             [&](const auto& c) { return c->place == preferred; });
      if (it != idle_.end()) {
        std::iter_swap(it, idle_.end() - 1);
      } else if (Clock::now() < keyWaitUntil) {
        cv_.wait_until(lk, Earlier(keyWaitUntil, ctx.Deadline()));
        continue;
      }
    }
    while (!open && !idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (Clock::now() - c->lastUsed < std::chrono::seconds(1) || c->StillAlive()) {
        ++acquired_;
        return Conn(shared_from_this(), std::move(c));
      }
      Forget(c->place);  // a dead one is dropped (closed outside the lock)
      lk.unlock();
      c.reset();
      lk.lock();
      cv_.notify_all();
      if (closed_) return Fail(ErrClosedPool);
    }
    if (total_ < cfg_.MaxConns) {
      const int place = TakePlace(preferred);
      lk.unlock();
      auto c = detail::Connection::Open(ctx, cfg_);
      lk.lock();
      if (!c) {
        Forget(place);
        cv_.notify_all();
        if (!trace::Is(c.error(), common::ErrCanceled) &&
            !trace::Is(c.error(), common::ErrDeadlineExceeded))
          return Fail(Unreachable(c.error()));
        return Fail(c.error());
      }
      (*c)->place = place;
      if (closed_) {
        Forget(place);
        return Fail(ErrClosedPool);
      }
      ++acquired_;
      return Conn(shared_from_this(), std::move(*c));
    }
    // The deadline ends the wait by itself as well, whenever the timer gets
    // round to the callback; the database time-out bounds the whole wait.
    auto until = Earlier(acquireBy, ctx.Deadline());
    if (acquireBy != Clock::time_point() && Clock::now() >= acquireBy)
      return Fail(ErrAcquireTimeout);
    if (until != Clock::time_point())
      cv_.wait_until(lk, until);
    else
      cv_.wait(lk);
  }
}

void Pool::Give(std::unique_ptr<detail::Connection> c) {
  bool keep = !c->Broken() && c->Idle();
  {
    std::lock_guard lk(mu_);
    --acquired_;
    if (keep && !closed_) {
      c->lastUsed = Clock::now();
      idle_.push_back(std::move(c));
    } else {
      Forget(c->place);
    }
  }
  cv_.notify_all();
  c.reset();  // closed outside the lock when not kept
}

orvo::Error Pool::Ping(const Context& ctx) {
  if (auto e = ctx.Err()) return e;
  {
    // The connection a borrower would take next was answered by the server
    // less than a second ago (every kept connection came back from an
    // answered round trip) and the server has not closed it since: that is
    // the answer a round trip would bring. The checks before every
    // statement would otherwise double the round trips of each command.
    std::lock_guard lk(mu_);
    if (closed_) return ErrClosedPool;
    if (!idle_.empty() && Clock::now() - idle_.back()->lastUsed < std::chrono::seconds(1) &&
        idle_.back()->StillAlive())
      return {};
  }
  auto c = Acquire(ctx);
  if (!c) return c.error();
  return c->ExecScript(ctx, ";");
}

orvo::Result<Tx> Pool::Begin(const Context& ctx) { return Begin(ctx, TxOptions{}); }

orvo::Result<Tx> Pool::Begin(const Context& ctx, const TxOptions& opts) {
  auto c = Acquire(ctx);
  if (!c) return Fail(c.error());
  std::string begin = "BEGIN";
  if (opts.RepeatableRead) begin += " ISOLATION LEVEL REPEATABLE READ";
  if (opts.ReadOnly) begin += " READ ONLY";
  return Tx(std::move(*c), std::move(begin));
}

void Pool::CloseIdleAndBroken() {
  std::vector<std::unique_ptr<detail::Connection>> drop;
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    // Oldest first: the front of the idle list was given back longest ago.
    for (auto it = idle_.begin(); it != idle_.end();) {
      bool expired = now - (*it)->lastUsed >= cfg_.MaxConnIdleTime && total_ > cfg_.MinConns;
      if (expired || !(*it)->StillAlive()) {
        Forget((*it)->place);
        drop.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!drop.empty()) cv_.notify_all();
}

void Pool::FillMin() {
  for (;;) {
    int place = -1;
    {
      std::lock_guard lk(mu_);
      if (closed_ || total_ >= cfg_.MinConns) return;
      place = TakePlace(-1);
    }
    auto c = detail::Connection::Open(stop_.first, cfg_);
    {
      std::lock_guard lk(mu_);
      if (c) (*c)->place = place;
      if (!c || closed_) {
        Forget(place);
        // A pool closed while it connects has ended the attempt itself.
        if (!c && !closed_) journal::Debug(trace::Trace(c.error()));
        return;
      }
      idle_.push_front(std::move(*c));
    }
    cv_.notify_all();
  }
}

void Pool::Maintain(std::stop_token st) {
  FillMin();
  // The task waits on a condition of its own: the borrowers' condition is
  // signalled at every connection given back, and waking this task each
  // time cost a thread switch per statement.
  std::mutex m;
  std::condition_variable_any cv;
  // Close ends the stop context; the destructor requests the stop.
  common::CancelGuard onClose(stop_.first, [&] {
    { std::lock_guard l(m); }
    cv.notify_all();
  });
  std::unique_lock lk(m);
  while (!st.stop_requested() && !IsClosed()) {
    cv.wait_for(lk, st, cfg_.HealthCheckPeriod, [&] { return IsClosed(); });
    if (st.stop_requested() || IsClosed()) break;
    lk.unlock();
    CloseIdleAndBroken();
    FillMin();
    lk.lock();
  }
}

}  // namespace orvo::common::dbi::pgpool
