// The shared form of the groupware lists: every matching row in a common
// table expression, the count of all of them in front of each row, and the
// page cut off at the end.
#pragma once

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/types/decode.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/types/directory.h"

namespace orvo::plugins::mailstorage::pgsql2::sql::gw {

// "limit n offset m" for a page above 0; nothing (every row) otherwise.
inline std::string PageClause(const types::Pagination& pagi) {
  if (pagi.PageNum <= 0) return {};
  return fmt::format("limit {} offset {}", pagi.PageSize, pagi.PageSize * (pagi.PageNum - 1));
}

// The ilike pattern of a search text: its characters keep their pattern
// meaning, so "%" and "_" match as wildcards.
inline std::string SearchPattern(const std::string& search) { return "%" + search + "%"; }

// The outer select of a list over the common table expression res: the
// number of all its rows in front of each row of the page. An empty page
// gives one row of the number alone, its other columns null, so that a page
// past the end still tells how many rows match.
inline std::string PagedSelect(const types::Pagination& pagi) {
  return fmt::format(
      "select t.total, r.* from (select count(*) as total from res) t left join (select * from "
      "res {}) r on true",
      PageClause(pagi));
}

// Reads a list whose first column is the total: read(rows, item) scans the
// rest of the row into a new item. A row whose second column is null holds
// the total only (the empty page of PagedSelect). A failing row ends the
// list with its error and no items.
template <class T, class F>
orvo::Result<Page<T>> ReadPage(const common::Context& ctx, common::dbi::pgpool::Pool& db,
                               std::string text, std::vector<common::dbi::gq::Value> args,
                               F&& read) {
  Page<T> page;
  auto err = common::dbi::pgpool::Query(db).EachRow(
      ctx,
      [&](common::dbi::pgpool::Rows& rows) {
        if (rows.Columns() > 1 && rows.At(rows.Row(), 1).null)
          return common::dbi::types::Decode(rows.At(rows.Row(), 0), page.Total);
        T item{};
        if (auto e = read(rows, item, page.Total)) return e;
        page.Items.push_back(std::move(item));
        return orvo::Error();
      },
      common::dbi::gq::RawDataset(std::move(text), std::move(args)));
  if (err) return Fail(common::trace::Trace(err));
  return page;
}

// The JSON text of a value, for a jsonb column; a value that cannot be
// written fails the statement.
template <class T>
common::dbi::gq::Value JsonValue(const T& v) {
  auto text = common::jsoncodec::Marshal(v);
  if (!text) return common::dbi::gq::Value::Invalid(text.error());
  return common::dbi::gq::Value(std::move(*text));
}

// Runs the statement and gives the number of rows it changed.
inline orvo::Result<std::int64_t> ExecCount(const common::Context& ctx,
                                            common::dbi::pgpool::Pool& db,
                                            const common::dbi::gq::Dataset& ds) {
  auto rows = common::dbi::pgpool::detail::Run(ctx, db, ds);
  if (!rows) return Fail(common::trace::Trace(rows.error()));
  auto tag = rows->CommandTag();
  auto sp = tag.rfind(' ');
  std::int64_t n = 0;
  if (sp != std::string_view::npos)
    std::from_chars(tag.data() + sp + 1, tag.data() + tag.size(), n);
  return n;
}

// "$n, $m, ..." for the values appended to args, in order.
template <class V>
std::string AppendPlaceholders(std::vector<common::dbi::gq::Value>& args,
                               const std::vector<V>& values) {
  std::string out;
  for (const auto& v : values) {
    args.emplace_back(v);
    if (!out.empty()) out += ", ";
    out += fmt::format("${}", args.size());
  }
  return out;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql::gw
