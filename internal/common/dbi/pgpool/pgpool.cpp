/*
 * Holds the non-template parts of the query helpers: name folding and error texts for row mapping,
 * and the step that renders a statement and runs it.
 */
#include "internal/common/dbi/pgpool/pgpool.h"

namespace orvo::common::dbi::pgpool {

namespace trace = orvo::common::trace;

namespace rowmap {

// Makes names comparable without case or underscores: display_name and DISPLAYNAME both give
// displayname. The unsigned char cast keeps tolower defined for bytes above 127.
std::string Fold(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name)
    if (c != '_') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

orvo::Error NotReadable(const char* name) {
  return orvo::Wrapf("field {} cannot be read from a column", name);
}

orvo::Error NoField(std::string_view column) {
  return orvo::Wrapf("struct doesn't have corresponding row field {}", column);
}

}  // namespace rowmap

namespace detail {

// Rendering comes first, so a statement that fails to render borrows no connection.
orvo::Result<Rows> Run(const Context& ctx, Pool& pool, const gq::Dataset& ds) {
  auto sql = ds.ToSQL();
  if (!sql) return Fail(sql.error());
  auto c = pool.Acquire(ctx);
  if (!c) return Fail(c.error());
  return c->Query(ctx, *sql);
}

orvo::Result<Rows> Run(const Context& ctx, Tx& tx, const gq::Dataset& ds) {
  auto sql = ds.ToSQL();
  if (!sql) return Fail(sql.error());
  return tx.Query(ctx, *sql);
}

orvo::Error OneColumn(int columns) {
  return orvo::Wrapf("a list query must return one column, got {}", columns);
}

}  // namespace detail

}  // namespace orvo::common::dbi::pgpool
