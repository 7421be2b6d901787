// A libpq connection pool of our own, transactions that roll back on every
// way out, and the rows of a result.
//
// Every call takes a Context: a cancelled context (or one past its deadline)
// ends the exchange with the server at once (the running statement is
// cancelled on the server) and the call returns the context's error.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/types/decode.h"
#include "internal/common/trace/error.h"

namespace orvo::common::dbi::pgpool {

using orvo::common::Context;

// "no rows in result set": a query that had to give a row gave none.
// Recognised with trace::Is, traced or not.
extern const orvo::Error ErrNoRows;
// "tx is closed": the transaction was already committed or rolled back.
extern const orvo::Error ErrTxClosed;
// "commit unexpectedly resulted in rollback": the transaction had failed
// before COMMIT (an earlier statement's error was not acted upon).
extern const orvo::Error ErrTxCommitRollback;
// "closed pool".
extern const orvo::Error ErrClosedPool;
// "timeout: the database did not answer in time": the server took longer
// than the context's database time-out for a statement (it is cancelled on
// the server and the connection given up). Wraps common::ErrUnavailable.
extern const orvo::Error ErrStatementTimeout;
// "timeout: no database connection became free in time": every connection
// of the pool stayed borrowed for the database time-out. Wraps
// common::ErrUnavailable.
extern const orvo::Error ErrAcquireTimeout;

// A context under which every wait for the database is bounded by d: each
// wait for a statement's answer (for a streamed statement, for each row),
// each connection attempt and the wait for a pooled connection. Calls
// made under it fail with ErrStatementTimeout or ErrAcquireTimeout.
// Contexts without it wait as their deadline lets them: background work
// may run long statements. Under any context, a connection attempt of the
// pool that fails for another reason than the context's end fails with an
// error of the same text that wraps common::ErrUnavailable.
Context WithDBTimeout(const Context& parent, std::chrono::milliseconds d);
// The time-out WithDBTimeout gave ctx or an ancestor of it.
std::optional<std::chrono::milliseconds> DBTimeout(const Context& ctx);

// A context under which a pool of Config::Affinity lends, when it is idle,
// the connection that key's work borrowed before, and opens one for key
// while the pool has room: work whose statements are texts of its own (a
// mailbox's tables) then finds them prepared on the server. When key's
// connection stays busy for a few milliseconds another one is lent, as
// without a key. With generic, statements sent again under it are planned
// once for any value and the plan kept, where the connections plan for the
// values at every call otherwise: only for work that finds its rows by
// keys, where one plan serves every value.
Context WithAffinity(const Context& parent, std::string_view key, bool generic = false);

// An error reported by the server, with its fields.
class PgError : public orvo::ErrorValue {
 public:
  std::string Severity, Code, Message, Detail, Hint, Where, SchemaName, TableName, ColumnName,
      DataTypeName, ConstraintName;
  // "ERROR: relation "x" does not exist (SQLSTATE 42P01)"
  std::string Text() const override;
};

// How to reach the server. Every setting reaches libpq as its own keyword
// parameter, never pasted into a connection string, so no host, name or
// password can change how the connection is made.
struct Config {
  std::string Host = "localhost";
  int Port = 5432;
  std::string Database;
  std::string User;
  std::string Password;
  // libpq's sslmode ("disable", "allow", "prefer", "require", ...); empty
  // leaves libpq's default.
  std::string SSLMode;
  // Further libpq keywords (application_name, ...).
  std::vector<std::pair<std::string, std::string>> Params;

  int MaxConns = 4;
  // Connections kept open even when idle; below 0, a tenth of MaxConns
  // (at least 1).
  int MinConns = -1;
  // An idle connection beyond MinConns is closed after this time.
  std::chrono::milliseconds MaxConnIdleTime = std::chrono::seconds(10);
  // How often idle connections are checked and closed, and MinConns restored.
  std::chrono::milliseconds HealthCheckPeriod = std::chrono::seconds(5);
  // A connection attempt that takes longer fails.
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(10);
  // Whether WithAffinity's keys choose the connections and their planning:
  // for a pool whose statements are texts of their own per key. Other pools
  // lend and plan as without a key, whatever the context.
  bool Affinity = false;
};

// The smallest pool for a largest one: a tenth, truncated, at least 1.
int MinConnsFor(int maxConns);

namespace detail {
class Connection;
using ResultPtr = std::unique_ptr<PGresult, void (*)(PGresult*)>;
}  // namespace detail

// The rows of one result, read by position, with a cursor for row-by-row
// reading.
class Rows {
 public:
  explicit Rows(detail::ResultPtr r);

  int Count() const { return rows_; }
  int Columns() const { return cols_; }
  std::string_view ColumnName(int col) const { return PQfname(r_.get(), col); }
  types::Oid ColumnType(int col) const { return types_[col]; }
  types::Cell At(int row, int col) const {
    int len = PQgetlength(r_.get(), row, col);
    // Only an empty value can be NULL.
    bool null = len == 0 && PQgetisnull(r_.get(), row, col);
    return types::Cell{PQgetvalue(r_.get(), row, col), len, null, types_[col]};
  }
  // The command tag ("INSERT 0 1", "UPDATE 3").
  std::string_view CommandTag() const { return PQcmdStatus(r_.get()); }

  // Moves to the next row (the first on the first call); false after the last.
  bool Next() { return ++cur_ < rows_; }
  int Row() const { return cur_; }
  // Reads the current row into the targets, one per column in column order.
  template <class... T>
  orvo::Error Scan(T&... targets) const {
    return ScanRow(cur_, targets...);
  }
  template <class... T>
  orvo::Error ScanRow(int row, T&... targets) const {
    if (static_cast<int>(sizeof...(T)) != cols_) return CountMismatch(sizeof...(T));
    int col = 0;
    orvo::Error err;
    ((err = err ? err : ScanOne(row, col++, targets)), ...);
    return err;
  }

 private:
  template <class T>
  orvo::Error ScanOne(int row, int col, T& target) const {
    if (auto e = types::Decode(At(row, col), target)) return ScanError(col, e);
    return {};
  }
  orvo::Error CountMismatch(std::size_t targets) const;
  orvo::Error ScanError(int col, const orvo::Error& e) const;

  detail::ResultPtr r_;
  int rows_ = 0, cols_ = 0, cur_ = -1;
  std::vector<types::Oid> types_;
};

class Pool;
class RowStream;
class PipelineRows;

// A connection borrowed from the pool for a while; it goes back when the
// handle ends (or is closed, when it broke or was left inside a transaction).
class Conn {
 public:
  Conn();
  Conn(std::shared_ptr<Pool> pool, std::unique_ptr<detail::Connection> c);
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  explicit operator bool() const { return c_ != nullptr; }
  // Runs one statement with bound parameters; binary results.
  orvo::Result<Rows> Query(const Context& ctx, const gq::SQL& sql);
  // Runs SQL text of any number of statements without parameters (the simple
  // protocol); the first failing statement ends it.
  orvo::Error ExecScript(const Context& ctx, const std::string& sql);
  // Starts one statement whose rows are read one at a time as the server
  // sends them (see RowStream); the handle must outlive the stream.
  orvo::Result<RowStream> Stream(const Context& ctx, const gq::SQL& sql);
  // The statements sent at once and answered at once, in one round trip,
  // after begin when it is not empty; the rows of each in order. The
  // first error is the call's, and the statements after it did not run.
  orvo::Result<std::vector<Rows>> Pipeline(const Context& ctx, const std::string& begin,
                                           const std::vector<gq::SQL>& sqls);
  // The same round trip, each statement's rows read as soon as they have
  // come whole (see PipelineRows): a long answer cut into statements can go
  // on to its reader while the server still sends the rest. The handle
  // must outlive the rows.
  orvo::Result<PipelineRows> PipelineStream(const Context& ctx, const std::string& begin,
                                            const std::vector<gq::SQL>& sqls);
  // Whether the server has a transaction open on the connection.
  bool InTransaction() const;
  // Hands the connection back now.
  void Release();

 private:
  friend class RowStream;
  friend class PipelineRows;
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<detail::Connection> c_;
};

// A transaction on one borrowed connection. It rolls back when it ends
// without Commit or Rollback, whatever the way out. Its BEGIN goes out with
// its first statement, in the same round trip (with the first statements of
// a Pipeline); a transaction that ran no statement ends without one.
class Tx {
 public:
  // begin: the BEGIN statement, sent with the first statement.
  Tx(Conn c, std::string begin) : c_(std::move(c)), begin_(std::move(begin)) {}
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  // COMMIT. A transaction that had already failed answers
  // ErrTxCommitRollback; one already ended answers ErrTxClosed.
  orvo::Error Commit(const Context& ctx);
  // ROLLBACK; ErrTxClosed when it had already ended.
  orvo::Error Rollback(const Context& ctx);
  bool Closed() const { return closed_; }

  orvo::Result<Rows> Query(const Context& ctx, const gq::SQL& sql);
  // The statements in one round trip, in order (see Conn::Pipeline): for
  // statements that do not need each other's results.
  orvo::Result<std::vector<Rows>> Pipeline(const Context& ctx, const std::vector<gq::SQL>& sqls);
  // A streamed statement inside the transaction (see RowStream); the
  // transaction must outlive the stream, and runs nothing else until the
  // stream has ended or been closed.
  orvo::Result<RowStream> Stream(const Context& ctx, const gq::SQL& sql);

 private:
  Conn c_;
  // The BEGIN not sent yet.
  std::string begin_;
  bool closed_ = false;
};

// The rows of one statement read one at a time, as the server sends them
// (libpq's single-row mode): only the current row is held in memory, however
// large the result. Starting the stream waits for the first answer, so an
// error of the statement itself comes out of Stream. Until the stream has
// ended (Next gave false or an error) or been closed, its connection runs
// nothing else: another statement on it fails.
//
//   auto s = tx.Stream(ctx, sql);
//   for (;;) {
//     auto more = s->Next(ctx);
//     if (!more) return more.error();
//     if (!*more) break;
//     s->Row().Scan(a, b);
//   }
class RowStream {
 public:
  RowStream(RowStream&&) noexcept;
  RowStream& operator=(RowStream&&) = delete;
  // A stream given up unfinished leaves its connection unusable (it is
  // closed, not reused): Close it to keep the connection.
  ~RowStream();

  // Moves to the next row; false after the last one. An error the server
  // reports part way (after rows were read) comes out here and ends the
  // stream.
  orvo::Result<bool> Next(const Context& ctx);
  // The current row, as a result of one row positioned on it.
  Rows& Row() { return *row_; }
  // Reads and discards the rows not yet read, so that the connection (and
  // its transaction) can go on; the statement runs to its end on the server.
  // An error of the statement in the rows discarded is returned.
  orvo::Error Close(const Context& ctx);
  bool Ended() const { return c_ == nullptr; }

 private:
  friend class Conn;
  friend class Tx;
  explicit RowStream(detail::Connection* c) : c_(c) {}
  void End();

  detail::Connection* c_;
  std::optional<Rows> row_;
  // The first answer, read when the stream was started.
  detail::ResultPtr first_{nullptr, PQclear};
};

// The results of a pipeline's statements, one statement at a time in order,
// each as soon as it has come whole: only the result being read is held,
// while the server's next ones wait in the connection. Until the last has
// been read (Next gave none or an error) or the rows closed, the connection
// runs nothing else.
//
//   auto p = conn.PipelineStream(ctx, "BEGIN", {a, b, c});
//   for (;;) {
//     auto r = p->Next(ctx);
//     if (!r) return r.error();
//     if (!*r) break;
//     ... (*r)->Count() ...
//   }
class PipelineRows {
 public:
  PipelineRows(PipelineRows&&) noexcept;
  PipelineRows& operator=(PipelineRows&&) = delete;
  // Rows given up before their end leave the connection unusable (it is
  // closed, not reused): Close them to keep it.
  ~PipelineRows();

  // The rows of the next statement; none after the last. The first
  // statement that failed gives its error and ends the rows: the statements
  // after it did not run.
  orvo::Result<std::optional<Rows>> Next(const Context& ctx);
  // Reads and discards the results not yet read, so that the connection can
  // go on; the first error among them is returned.
  orvo::Error Close(const Context& ctx);
  bool Ended() const { return c_ == nullptr; }

 private:
  friend class Conn;
  explicit PipelineRows(detail::Connection* c) : c_(c) {}

  detail::Connection* c_;
};

// How a transaction begins; the defaults are the server's (read committed,
// read-write).
struct TxOptions {
  // All statements see one snapshot, taken by the first of them.
  bool RepeatableRead = false;
  bool ReadOnly = false;
};

struct PoolStat {
  int Total = 0;     // open connections, also those being made
  int Idle = 0;      // open and not borrowed
  int Acquired = 0;  // borrowed
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Makes the pool; it connects lazily (and keeps MinConns open from its
  // background task). Only a configuration error fails here.
  static orvo::Result<std::shared_ptr<Pool>> New(Config cfg);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Borrows a connection: an idle one, a new one while fewer than MaxConns
  // are open, else the next one given back.
  orvo::Result<Conn> Acquire(const Context& ctx);
  // Proves the server answers: a round trip unless it answered within a second.
  orvo::Error Ping(const Context& ctx);
  orvo::Result<Tx> Begin(const Context& ctx);
  orvo::Result<Tx> Begin(const Context& ctx, const TxOptions& opts);
  // Closes idle connections and refuses new borrowing (ErrClosedPool);
  // borrowed connections close when they come back.
  void Close();
  bool IsClosed() const;
  PoolStat Stat() const;
  const Config& config() const { return cfg_; }

 private:
  explicit Pool(Config cfg);
  friend class Conn;
  void Give(std::unique_ptr<detail::Connection> c);
  // Under mu_: a connection leaves the pool (or was never opened); its
  // place is free again.
  void Forget(int place);
  // Under mu_: a free place for a new connection, preferred when it is free.
  int TakePlace(int preferred);
  void Maintain(std::stop_token st);
  void CloseIdleAndBroken();
  void FillMin();

  Config cfg_;
  // Ends connection attempts of the background task when the pool closes.
  std::pair<Context, orvo::common::CancelFunc> stop_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<detail::Connection>> idle_;
  // Which of the MaxConns places an open connection holds: a key's work
  // prefers the connection at the place its key falls on.
  std::vector<bool> places_;
  int total_ = 0;
  int acquired_ = 0;
  bool closed_ = false;
  std::jthread maint_;
};

// Runs fn inside a transaction: commits when it returns no error, rolls back
// and returns its error otherwise.
template <class F>
orvo::Error BeginFunc(const Context& ctx, Pool& pool, F&& fn);

}  // namespace orvo::common::dbi::pgpool

#include "internal/common/trace/trace.h"

namespace orvo::common::dbi::pgpool {

template <class F>
orvo::Error BeginFunc(const Context& ctx, Pool& pool, F&& fn) {
  auto tx = pool.Begin(ctx);
  if (!tx) return common::trace::Trace(tx.error());
  // On an error the transaction's end rolls it back, also when ctx is what
  // ended the work.
  if (orvo::Error err = fn(*tx)) return err;
  if (auto err = tx->Commit(ctx)) return common::trace::Trace(err);
  return {};
}

}  // namespace orvo::common::dbi::pgpool
