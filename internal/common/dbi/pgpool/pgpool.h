// Running statements built with the query builder on a pool or inside an open
// transaction, with typed results. The executors are small values made per
// call; the pool and the transaction belong to the caller, which opens,
// commits and closes them.
//
//   pgpool::Exec(*pool).Exec(ctx, gq::Delete(t.T).Where(...));
//   auto users = pgpool::Struct<types::User>(*pool).Query(ctx, gq::From(u.T));
//   auto one = pgpool::TxStruct<types::State>(tx).QueryOne(ctx, ds);
//   if (!one && trace::Is(one.error(), pgpool::ErrNoRows)) ...
//
// Every error is returned traced, except that QueryOne returns its no-row,
// scanning and mapping errors as they are. List queries give an empty list,
// never a missing one, for no rows.
#pragma once

#include <type_traits>
#include <vector>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/dbi/pgpool/rowmap.h"
#include "internal/common/trace/trace.h"

namespace orvo::common::dbi::pgpool {

namespace detail {

// Renders the statement and runs it; nothing is sent when rendering fails.
orvo::Result<Rows> Run(const Context& ctx, Pool& pool, const gq::Dataset& ds);
orvo::Result<Rows> Run(const Context& ctx, Tx& tx, const gq::Dataset& ds);
orvo::Error OneColumn(int columns);

// Calls fn for each row of the stream; fn's first error ends it, after the
// rows left have been read and discarded (the error of that is secondary to
// fn's, which is what the caller gets).
template <class F>
orvo::Error EachStreamed(const Context& ctx, RowStream& s, F& fn) {
  for (;;) {
    auto more = s.Next(ctx);
    if (!more) return common::trace::Trace(more.error());
    if (!*more) return {};
    if (orvo::Error e = fn(s.Row())) {
      std::ignore = s.Close(ctx);
      return common::trace::Trace(e);
    }
  }
}

template <class F>
orvo::Error StreamOn(const Context& ctx, Pool& pool, const gq::Dataset& ds, F& fn) {
  auto sql = ds.ToSQL();
  if (!sql) return common::trace::Trace(sql.error());
  auto c = pool.Acquire(ctx);
  if (!c) return common::trace::Trace(c.error());
  auto s = c->Stream(ctx, *sql);
  if (!s) return common::trace::Trace(s.error());
  return EachStreamed(ctx, *s, fn);
}

template <class F>
orvo::Error StreamOn(const Context& ctx, Tx& tx, const gq::Dataset& ds, F& fn) {
  auto sql = ds.ToSQL();
  if (!sql) return common::trace::Trace(sql.error());
  auto s = tx.Stream(ctx, *sql);
  if (!s) return common::trace::Trace(s.error());
  return EachStreamed(ctx, *s, fn);
}

template <class R>
orvo::Error QueryRowOn(const Context& ctx, R& on, const gq::Dataset& ds, auto&... targets) {
  auto rows = Run(ctx, on, ds);
  if (!rows) return common::trace::Trace(rows.error());
  if (rows->Count() == 0) return common::trace::Trace(ErrNoRows);
  if (auto e = rows->ScanRow(0, targets...)) return common::trace::Trace(e);
  return {};
}

template <class T, class R>
orvo::Result<std::vector<T>> SliceOn(const Context& ctx, R& on, const gq::Dataset& ds) {
  auto rows = Run(ctx, on, ds);
  if (!rows) return common::trace::Failure(rows);
  if (rows->Columns() != 1) return Fail(common::trace::Trace(OneColumn(rows->Columns())));
  std::vector<T> out;
  out.reserve(rows->Count());
  for (int r = 0; r < rows->Count(); ++r) {
    T v{};
    if (auto e = rows->ScanRow(r, v)) return Fail(common::trace::Trace(e));
    out.push_back(std::move(v));
  }
  return out;
}

template <class T, class R>
orvo::Result<std::vector<T>> StructsOn(const Context& ctx, R& on, const gq::Dataset& ds) {
  auto rows = Run(ctx, on, ds);
  if (!rows) return common::trace::Failure(rows);
  auto m = rowmap::Mapping<T>::For(*rows);
  if (!m) return common::trace::Failure(m);
  std::vector<T> out(rows->Count());
  for (int r = 0; r < rows->Count(); ++r)
    if (auto e = m->Read(*rows, r, out[r])) return Fail(common::trace::Trace(e));
  return out;
}

template <class T, class R>
orvo::Result<T> StructOneOn(const Context& ctx, R& on, const gq::Dataset& ds) {
  auto rows = Run(ctx, on, ds);
  if (!rows) return Fail(rows.error());
  if (rows->Count() == 0) return Fail(ErrNoRows);
  auto m = rowmap::Mapping<T>::For(*rows);
  if (!m) return Fail(m.error());
  T out{};
  if (auto e = m->Read(*rows, 0, out)) return Fail(e);
  return out;
}

}  // namespace detail

// Statements on the pool or in a transaction: Exec runs one and discards any
// rows it returns. BatchExec (in a transaction) runs them in order and stops
// at the first failure; what ran before stays for the transaction to decide.
template <class R>
class Executor {
 public:
  explicit Executor(R& on) : on_(&on) {}
  orvo::Error Exec(const Context& ctx, const gq::Dataset& ds) const {
    auto r = detail::Run(ctx, *on_, ds);
    if (!r) return common::trace::Trace(r.error());
    return {};
  }
  orvo::Error BatchExec(const Context& ctx, const std::vector<gq::Statement>& datasets)
      const requires std::is_same_v<R, Tx> {
    for (const auto& ds : datasets)
      if (auto e = Exec(ctx, ds)) return e;
    return {};
  }

 private:
  R* on_;
};
inline Executor<Pool> Exec(Pool& p) { return Executor<Pool>(p); }
inline Executor<Tx> TxExec(Tx& t) { return Executor<Tx>(t); }

// Row queries on the pool or in a transaction. QueryRow reads the first row
// into the targets, one per column; no row gives ErrNoRows. EachRow calls
// fn(Rows&) once per row, positioned on that row; fn's first error ends it.
// EachStreamedRow does the same holding one row at a time.
template <class R>
class Querier {
 public:
  explicit Querier(R& on) : on_(&on) {}
  template <class... T>
  orvo::Error QueryRow(const Context& ctx, const gq::Dataset& ds, T&... targets) const {
    return detail::QueryRowOn(ctx, *on_, ds, targets...);
  }
  template <class F>
  orvo::Error EachRow(const Context& ctx, F&& fn, const gq::Dataset& ds) const {
    auto rows = detail::Run(ctx, *on_, ds);
    if (!rows) return common::trace::Trace(rows.error());
    while (rows->Next())
      if (orvo::Error e = fn(*rows)) return common::trace::Trace(e);
    return {};
  }
  // As EachRow, with the rows read one at a time as the server sends them
  // (RowStream): only the current row is in memory, for results that grow
  // with the data.
  template <class F>
  orvo::Error EachStreamedRow(const Context& ctx, F&& fn, const gq::Dataset& ds) const {
    return detail::StreamOn(ctx, *on_, ds, fn);
  }

 private:
  R* on_;
};
inline Querier<Pool> Query(Pool& p) { return Querier<Pool>(p); }
inline Querier<Tx> TxQuery(Tx& t) { return Querier<Tx>(t); }

// A list of single-column values, in row order; the query must return one
// column.
template <class T, class R>
class SliceQuery {
 public:
  explicit SliceQuery(R& on) : on_(&on) {}
  orvo::Result<std::vector<T>> Query(const Context& ctx, const gq::Dataset& ds) const {
    return detail::SliceOn<T>(ctx, *on_, ds);
  }

 private:
  R* on_;
};
template <class T>
SliceQuery<T, Pool> Slice(Pool& p) {
  return SliceQuery<T, Pool>(p);
}
template <class T>
SliceQuery<T, Tx> TxSlice(Tx& t) {
  return SliceQuery<T, Tx>(t);
}

// Records, one newly made per row and filled by column name; QueryOne gives
// the first row (ErrNoRows, untraced, when there is none).
template <class T, class R>
class StructQuery {
 public:
  explicit StructQuery(R& on) : on_(&on) {}
  orvo::Result<std::vector<T>> Query(const Context& ctx, const gq::Dataset& ds) const {
    return detail::StructsOn<T>(ctx, *on_, ds);
  }
  orvo::Result<T> QueryOne(const Context& ctx, const gq::Dataset& ds) const {
    return detail::StructOneOn<T>(ctx, *on_, ds);
  }

 private:
  R* on_;
};
template <class T>
StructQuery<T, Pool> Struct(Pool& p) {
  return StructQuery<T, Pool>(p);
}
template <class T>
StructQuery<T, Tx> TxStruct(Tx& t) {
  return StructQuery<T, Tx>(t);
}

}  // namespace orvo::common::dbi::pgpool
