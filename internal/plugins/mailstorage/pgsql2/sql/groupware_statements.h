// The ways the groupware statements run on a domain's main database: one
// statement, the rows it changed, an insert giving the new id, the rows of a
// read, its first row, a list page, and a row read with or without the list
// total in front.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/plugins/mailstorage/pgsql2/sql/groupware_paging.h"

namespace orvo::plugins::mailstorage::pgsql2::sql::gw {

// Runs the statement on the domain's main database; a failure is traced at
// the caller.
inline orvo::Error Exec(const common::Context& ctx, pool::Pool& p, const std::string& domain,
                        const common::dbi::gq::Dataset& ds,
                        std::source_location loc = std::source_location::current()) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return common::trace::Trace(db.error(), loc);
  return common::trace::Trace(common::dbi::pgpool::Exec(**db).Exec(ctx, ds), loc);
}

// Runs the statement on the domain's main database and gives the number of
// rows it changed.
inline orvo::Result<std::int64_t> ChangedRows(
    const common::Context& ctx, pool::Pool& p, const std::string& domain,
    const common::dbi::gq::Dataset& ds,
    std::source_location loc = std::source_location::current()) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return common::trace::Failure(db, loc);
  auto n = ExecCount(ctx, **db, ds);
  if (!n) return common::trace::Failure(n, loc);
  return n;
}

// The id the insert's "returning id" gives.
inline orvo::Result<std::int64_t> InsertId(
    const common::Context& ctx, pool::Pool& p, const std::string& domain,
    const common::dbi::gq::Dataset& ds,
    std::source_location loc = std::source_location::current()) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return common::trace::Failure(db, loc);
  std::int64_t id = 0;
  if (auto err = common::dbi::pgpool::Query(**db).QueryRow(ctx, ds, id))
    return common::trace::Failure(err, loc);
  return id;
}

// fn(rows) once per row of the read on the domain's main database.
template <class F>
orvo::Error EachRow(const common::Context& ctx, pool::Pool& p, const std::string& domain,
                    const common::dbi::gq::Dataset& ds, F&& fn,
                    std::source_location loc = std::source_location::current()) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return common::trace::Trace(db.error(), loc);
  return common::trace::Trace(common::dbi::pgpool::Query(**db).EachRow(ctx, fn, ds), loc);
}

// Every row of the read as scan(rows, item) gives it.
template <class T, class F>
orvo::Result<std::vector<T>> AllRows(const common::Context& ctx, pool::Pool& p,
                                     const std::string& domain, const common::dbi::gq::Dataset& ds,
                                     F&& scan,
                                     std::source_location loc = std::source_location::current()) {
  std::vector<T> out;
  auto err = EachRow(
      ctx, p, domain, ds,
      [&](common::dbi::pgpool::Rows& rows) {
        T item{};
        if (auto e = scan(rows, item)) return e;
        out.push_back(std::move(item));
        return orvo::Error();
      },
      loc);
  if (err) return orvo::Fail(err);
  return out;
}

// The first row of the read as scan(rows, item) gives it; none without
// rows. The rows after it are passed over.
template <class T, class F>
orvo::Result<std::optional<T>> FirstRow(
    const common::Context& ctx, pool::Pool& p, const std::string& domain,
    const common::dbi::gq::Dataset& ds, F&& scan,
    std::source_location loc = std::source_location::current()) {
  std::optional<T> out;
  auto err = EachRow(
      ctx, p, domain, ds,
      [&](common::dbi::pgpool::Rows& rows) {
        if (out) return orvo::Error();
        T item{};
        if (auto e = scan(rows, item)) return e;
        out = std::move(item);
        return orvo::Error();
      },
      loc);
  if (err) return orvo::Fail(err);
  return out;
}

// A list on the domain's main database in the shared list form (see
// ReadPage).
template <class T, class F>
orvo::Result<Page<T>> ReadPageOf(const common::Context& ctx, pool::Pool& p,
                                 const std::string& domain, std::string text,
                                 std::vector<common::dbi::gq::Value> args, F&& read,
                                 std::source_location loc = std::source_location::current()) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return common::trace::Failure(db, loc);
  auto page = ReadPage<T>(ctx, **db, std::move(text), std::move(args), std::forward<F>(read));
  if (!page) return common::trace::Failure(page, loc);
  return page;
}

// The row into dest, after the list total when total is given.
template <class... T>
orvo::Error ScanRow(common::dbi::pgpool::Rows& rows, std::int64_t* total, T&... dest) {
  if (total) return rows.Scan(*total, dest...);
  return rows.Scan(dest...);
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql::gw
