/*
 * Builds and runs the SQL for the settings table, where one row per name has a separate column for
 * each value type. A Column constant picks the array column and its element type, the SQL builders
 * put both into a statement, and the public functions supply the name and value as parameters.
 * Writers go through InTx and array readers through GetValues. Writing one type leaves the other
 * columns of the same name untouched, so a name can hold values of several types at once.
 */
#include "internal/plugins/settingsdb/pgsql/sql/legacy_settings.h"

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"

namespace orvo::plugins::settingsdb::pgsql::sql {

namespace gq = common::dbi::gq;
namespace pgpool = common::dbi::pgpool;
namespace trace = common::trace;

namespace {

// Runs one prepared dataset in its own transaction; an error from the statement is returned from
// the callback, so the transaction does not commit. Two writer calls are therefore never atomic
// together.
orvo::Error InTx(const Context& ctx, Pool& pool, const gq::Dataset& ds) {
  return trace::Trace(pgpool::BeginFunc(ctx, pool, [&](pgpool::Tx& tx) -> orvo::Error {
    return trace::Trace(pgpool::TxExec(tx).Exec(ctx, ds));
  }));
}

// column and the SQL type of one element, for the three array columns.
struct Column {
  // Both fields are pasted into the SQL text by fmt::format, not bound as parameters, so they must
  // stay fixed constants and never come from a caller.
  const char* name;
  const char* type;
};
constexpr Column kStr{"str_value", "text"};
constexpr Column kInt{"int_value", "bigint"};
constexpr Column kFloat{"float_value", "double precision"};

// For kInt this gives "insert into settings (name, int_value) values ($1, $2::bigint[]) on
// conflict (name) do update set int_value = excluded.int_value". The new array replaces the old
// one as a whole.
std::string SetSQL(Column c) {
  return fmt::format(
      "insert into settings (name, {0}) values ($1, $2::{1}[]) on conflict (name) do update set "
      "{0} = excluded.{0}",
      c.name, c.type);
}

// A new name starts as a one-element array, an existing one grows at the end; duplicates are kept,
// so appending 1 to {1,2} gives {1,2,1}. The settings. prefix is required: in the update branch a
// bare column name would be ambiguous with the excluded row.
std::string AppendSQL(Column c) {
  return fmt::format(
      "insert into settings (name, {0}) values ($1, array[$2::{1}]) on conflict (name) do update "
      "set {0} = array_append(settings.{0}, $2::{1})",
      c.name, c.type);
}

// array_remove drops every equal element, so {1,2,1} without 1 becomes {2}. Removing the last
// element leaves the row with an empty array, and a name without a row is not created.
std::string ExcludeSQL(Column c) {
  return fmt::format(
      "update settings set {0} = array_remove(settings.{0}, $2::{1}) where name = $1;", c.name,
      c.type);
}

std::string GetSQL(Column c) {
  return fmt::format("select {} from settings where name = $1", c.name);
}

// T must match the element type of the column in c. The upserts rely on name being unique, so
// there is at most one row and its array is the whole answer.
template <class T>
orvo::Result<std::vector<T>> GetValues(const Context& ctx, Pool& pool, Column c,
                                       const std::string& name) {
  auto rows = pgpool::Slice<std::vector<T>>(pool).Query(ctx, gq::Raw(GetSQL(c), name));
  if (!rows) return trace::Failure(rows);
  if (rows->empty()) return std::vector<T>{};
  return std::move(rows->front());
}

// Doubles have no parameter form of their own: they travel as an array
// literal of their shortest exact texts.
std::string FloatArray(const std::vector<double>& values) {
  // Doubled braces print one literal brace, so 1.5 and 2.25 become {1.5,2.25}. An empty vector
  // becomes {}, which PostgreSQL reads as an empty array.
  return fmt::format("{{{}}}", fmt::join(values, ","));
}

}  // namespace

// An empty vector stores an empty array and keeps the row; only del removes it.
orvo::Error setStringValues(const Context& ctx, Pool& pool, const std::string& name,
                            const std::vector<std::string>& values) {
  return InTx(ctx, pool, gq::Raw(SetSQL(kStr), name, values));
}

orvo::Error setIntValues(const Context& ctx, Pool& pool, const std::string& name,
                         const std::vector<int64_t>& values) {
  return InTx(ctx, pool, gq::Raw(SetSQL(kInt), name, values));
}

orvo::Error setFloatValues(const Context& ctx, Pool& pool, const std::string& name,
                           const std::vector<double>& values) {
  // The list is bound as a single text, and the ::double precision[] cast in the statement parses
  // it back into an array.
  return InTx(ctx, pool, gq::Raw(SetSQL(kFloat), name, FloatArray(values)));
}

// Has its own SQL because bool_value is a plain column without the array form the builders
// produce.
orvo::Error setBoolValue(const Context& ctx, Pool& pool, const std::string& name, bool value) {
  return InTx(ctx, pool,
              gq::Raw("insert into settings (name, bool_value) values ($1, $2) on conflict (name) "
                      "do update set bool_value = excluded.bool_value",
                      name, value));
}

orvo::Error appendStringValue(const Context& ctx, Pool& pool, const std::string& name,
                              const std::string& value) {
  return InTx(ctx, pool, gq::Raw(AppendSQL(kStr), name, value));
}

orvo::Error appendIntValue(const Context& ctx, Pool& pool, const std::string& name, int64_t value) {
  return InTx(ctx, pool, gq::Raw(AppendSQL(kInt), name, value));
}

orvo::Error appendFloatValue(const Context& ctx, Pool& pool, const std::string& name,
                             double value) {
  return InTx(ctx, pool, gq::Raw(AppendSQL(kFloat), name, value));
}

orvo::Error excludeStringValue(const Context& ctx, Pool& pool, const std::string& name,
                               const std::string& value) {
  return InTx(ctx, pool, gq::Raw(ExcludeSQL(kStr), name, value));
}

orvo::Error excludeIntValue(const Context& ctx, Pool& pool, const std::string& name,
                            int64_t value) {
  return InTx(ctx, pool, gq::Raw(ExcludeSQL(kInt), name, value));
}

// Elements are compared as double precision without tolerance, so a value differing only in its
// last digits stays.
orvo::Error excludeFloatValue(const Context& ctx, Pool& pool, const std::string& name,
                              double value) {
  return InTx(ctx, pool, gq::Raw(ExcludeSQL(kFloat), name, value));
}

orvo::Result<std::vector<std::string>> getStringValues(const Context& ctx, Pool& pool,
                                                       const std::string& name) {
  return GetValues<std::string>(ctx, pool, kStr, name);
}

orvo::Result<std::vector<int64_t>> getIntValues(const Context& ctx, Pool& pool,
                                                const std::string& name) {
  return GetValues<int64_t>(ctx, pool, kInt, name);
}

orvo::Result<std::vector<double>> getFloatValues(const Context& ctx, Pool& pool,
                                                 const std::string& name) {
  return GetValues<double>(ctx, pool, kFloat, name);
}

orvo::Result<bool> getBoolValues(const Context& ctx, Pool& pool, const std::string& name) {
  auto rows = pgpool::Slice<bool>(pool).Query(
      ctx, gq::Raw("select bool_value from settings where name = $1", name));
  if (!rows) return trace::Failure(rows);
  // A missing row and a stored false look the same to the caller.
  return !rows->empty() && rows->front();
}

// Removes the whole row, so the values of every type stored under the name go together.
orvo::Error del(const Context& ctx, Pool& pool, const std::string& name) {
  return InTx(ctx, pool, gq::Raw("delete from settings where name = $1", name));
}

}  // namespace orvo::plugins::settingsdb::pgsql::sql
