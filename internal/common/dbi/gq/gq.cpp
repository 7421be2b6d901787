/*
 * Turns select, insert, update and delete descriptions into PostgreSQL statements with their
 * arguments. Chained calls such as Limit or OnConflict change a copy of the dataset, so a base
 * query can be kept and extended in several ways. ToSQL hands the dataset to Finish, whose single
 * Writer passes through Render and through nested queries; clauses follow the order of the SQL
 * grammar, not the order of the calls. Contradictions are recorded in the Writer while rendering
 * continues, and Finish then returns the error instead of the text. A raw statement skips this
 * path and returns its text and arguments as they are.
 */
#include "internal/common/dbi/gq/gq.h"

#include <fmt/format.h>

namespace orvo::common::dbi::gq {

namespace {

// A new Writer for each call makes the numbering start at $1. The error is tested before the text
// is taken, because text written around an error can be incomplete.
orvo::Result<SQL> Finish(const Dataset& d) {
  dt::Writer w;
  d.Render(w);
  if (w.err()) return Fail(w.err());
  return SQL{w.sql(), std::move(w.args())};
}

void RenderList(dt::Writer& w, const std::vector<Expr>& items, const char* sep = ", ") {
  bool first = true;
  for (const auto& e : items) {
    if (e.Empty()) continue;
    if (!first) w.Raw(sep);
    first = false;
    e.Render(w);
  }
}

// Counts only what RenderList would write. Callers test this instead of the vector's size, so a
// list of nothing but empty expressions does not leave a keyword such as FROM without operands.
std::size_t Count(const std::vector<Expr>& items) {
  std::size_t n = 0;
  for (const auto& e : items) n += !e.Empty();
  return n;
}

// WHERE c, or WHERE (c1 AND c2) for several.
void RenderConds(dt::Writer& w, const char* keyword, const std::vector<Expr>& conds) {
  // Empty conditions do not count: of {empty, a}, one is left and it is written without the extra
  // parentheses.
  std::size_t n = Count(conds);
  if (n == 0) return;
  w.Raw(keyword);
  if (n == 1) {
    RenderList(w, conds);
    return;
  }
  w.Raw("(");
  RenderList(w, conds, " AND ");
  w.Raw(")");
}

// Writes bare column names, as SET does not accept a table qualifier: "a"=$1,"b"=now(). An empty
// record writes nothing, so callers raise that error themselves.
void RenderSet(dt::Writer& w, const ColRecord& set) {
  bool first = true;
  for (const auto& [col, v] : set.Items()) {
    if (!first) w.Raw(",");
    first = false;
    w.Ident(col);
    w.Raw("=");
    v.Render(w);
  }
}

// Renders into the Writer of the outer statement, so numbering runs on: after an outer $1 the
// subquery's first value is $2. The parentheses are the ones that Expr::In with a subquery relies
// on.
class SubqueryNode : public dt::Node {
 public:
  explicit SubqueryNode(SelectDataset s) : s_(std::move(s)) {}
  void Render(dt::Writer& w) const override {
    w.Raw("(");
    s_.Render(w);
    w.Raw(")");
  }

 private:
  SelectDataset s_;
};

}  // namespace

orvo::Result<SQL> RawDataset::ToSQL() const { return SQL{sql_, args_}; }

void RawDataset::Render(dt::Writer& w) const {
  // A statement written out in full has its own numbering; inside another
  // statement it could only clash with the outer one.
  if (!args_.empty()) {
    w.SetError(orvo::NewError("a raw statement with arguments cannot be nested"));
    return;
  }
  w.Raw(sql_);
}

Record::Record(std::initializer_list<std::pair<Ident, Expr>> items) {
  for (const auto& [k, v] : items) Set(k, v);
}

// A column set again keeps its first position and takes the new value, so the order of columns
// stays stable. All three name parts are compared, which makes "u"."id" and "id" two different
// keys here.
void Record::Set(const Ident& col, Expr v) {
  for (auto& item : items_) {
    const Ident& k = item.first;
    if (k.Schema() == col.Schema() && k.Table() == col.Table() && k.Col() == col.Col()) {
      item.second = std::move(v);
      return;
    }
  }
  items_.emplace_back(col, std::move(v));
}

ColRecord::ColRecord(std::initializer_list<std::pair<std::string, Expr>> items) {
  for (const auto& [k, v] : items) Set(k, v);
}

void ColRecord::Set(std::string col, Expr v) {
  for (auto& item : items_) {
    if (item.first == col) {
      item.second = std::move(v);
      return;
    }
  }
  items_.emplace_back(std::move(col), std::move(v));
}

// Dropping the qualifiers can make keys equal: with "u"."id" = 1 followed by "id" = 2, the result
// has one column id with the value 2.
ColRecord ConvertRecord(const Record& r) {
  ColRecord out;
  for (const auto& [k, v] : r.Items()) out.Set(dt::ColName(k), v);
  return out;
}

// The first alias that is not empty wins. TableOf("users", "u", {"", "x"}) gives "users" AS "x";
// without a usable alias the default "u" stays.
AliasedTable TableOf(std::string_view name, std::string_view defaultAlias,
                     std::initializer_list<std::string_view> aliases) {
  std::string_view alias = defaultAlias;
  for (auto a : aliases) {
    if (!a.empty()) {
      alias = a;
      break;
    }
  }
  return AliasedTable(dt::T(name), std::string(alias));
}

// ---- select ----

SelectDataset SelectDataset::SelectList(std::vector<Expr> cols) const {
  // Replaces the columns chosen before, unlike AddJoin and With, which append.
  auto d = *this;
  d.cols_ = std::move(cols);
  return d;
}

SelectDataset SelectDataset::Distinct() const {
  auto d = *this;
  d.distinct_ = true;
  return d;
}

// The join kind later goes into the text unchecked, so it must be a keyword written by the
// program. Joins are rendered in the order they were added.
SelectDataset SelectDataset::AddJoin(const char* kind, const Expr& table, const Expr& on) const {
  auto d = *this;
  d.joins_.push_back({kind, table, on});
  return d;
}

SelectDataset SelectDataset::Limit(std::uint64_t n) const {
  auto d = *this;
  d.limit_ = n;
  return d;
}

SelectDataset SelectDataset::Offset(std::uint64_t n) const {
  auto d = *this;
  d.offset_ = n;
  return d;
}

// Sets both parts together: a later call also replaces the wait mode of an earlier one.
SelectDataset SelectDataset::WithLock(Lock l, LockWait w) const {
  auto d = *this;
  d.lock_ = l;
  d.wait_ = w;
  return d;
}

SelectDataset SelectDataset::With(std::string_view name, Statement query) const {
  auto d = *this;
  d.with_.emplace_back(std::string(name), std::move(query));
  return d;
}

// Lets a select stand wherever an expression is taken. The node holds a copy, so later changes to
// the dataset do not reach it.
SelectDataset::operator Expr() const { return Expr(std::make_shared<SubqueryNode>(*this)); }

orvo::Result<SQL> SelectDataset::ToSQL() const { return Finish(*this); }

// The order of the clauses also fixes the numbering: with one value each in a WITH query, the
// WHERE and the limit, they become $1, $2 and $3.
void SelectDataset::Render(dt::Writer& w) const {
  if (!with_.empty()) {
    w.Raw("WITH ");
    for (std::size_t i = 0; i < with_.size(); ++i) {
      if (i) w.Raw(", ");
      w.Ident(with_[i].first);
      w.Raw(" AS (");
      with_[i].second.Render(w);
      w.Raw(")");
    }
    w.Raw(" ");
  }
  w.Raw(distinct_ ? "SELECT DISTINCT " : "SELECT ");
  if (Count(cols_) == 0)
    w.Raw("*");
  else
    RenderList(w, cols_);
  if (Count(from_) > 0) {
    w.Raw(" FROM ");
    RenderList(w, from_);
  }
  for (const auto& j : joins_) {
    w.Raw(" ");
    w.Raw(j.kind);
    w.Raw(" ");
    j.table.Render(w);
    // Joins that take no condition, such as a cross join, pass an empty one.
    if (!j.on.Empty()) {
      w.Raw(" ON ");
      j.on.Render(w);
    }
  }
  RenderConds(w, " WHERE ", where_);
  if (Count(group_) > 0) {
    w.Raw(" GROUP BY ");
    RenderList(w, group_);
  }
  RenderConds(w, " HAVING ", having_);
  if (!order_.empty()) {
    w.Raw(" ORDER BY ");
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (i) w.Raw(", ");
      order_[i].Render(w);
    }
  }
  // Tests whether a limit was set, not its value, so a limit of 0 is written too. It is bound as a
  // parameter, which keeps the text the same for different page sizes.
  if (limit_) {
    w.Raw(" LIMIT ");
    w.Arg(*limit_);
  }
  if (offset_) {
    w.Raw(" OFFSET ");
    w.Arg(*offset_);
  }
  switch (lock_) {
    case Lock::None:
      // Returns rather than breaks, so that a wait mode is not written without a lock clause in
      // front of it.
      return;
    case Lock::Update:
      w.Raw(" FOR UPDATE");
      break;
    case Lock::NoKeyUpdate:
      w.Raw(" FOR NO KEY UPDATE");
      break;
    case Lock::Share:
      w.Raw(" FOR SHARE");
      break;
    case Lock::KeyShare:
      w.Raw(" FOR KEY SHARE");
      break;
  }
  if (wait_ == LockWait::NoWait) w.Raw(" NOWAIT");
  if (wait_ == LockWait::SkipLocked) w.Raw(" SKIP LOCKED");
}

// ---- conflict ----

Conflict Conflict::DoNothing(std::vector<std::string> target) {
  Conflict c;
  c.target_ = std::move(target);
  return c;
}

Conflict Conflict::DoUpdate(std::vector<std::string> target, const Record& set) {
  return DoUpdate(std::move(target), ConvertRecord(set));
}

Conflict Conflict::DoUpdate(std::vector<std::string> target, ColRecord set) {
  Conflict c;
  c.target_ = std::move(target);
  c.update_ = true;
  c.set_ = std::move(set);
  return c;
}

void Conflict::Render(dt::Writer& w) const {
  w.Raw(" ON CONFLICT");
  // Without a target, DO NOTHING covers a conflict on any unique constraint.
  if (!target_.empty()) {
    w.Raw(" (");
    for (std::size_t i = 0; i < target_.size(); ++i) {
      if (i) w.Raw(", ");
      w.Ident(target_[i]);
    }
    w.Raw(")");
  }
  if (!update_) {
    w.Raw(" DO NOTHING");
    return;
  }
  // PostgreSQL requires a target for DO UPDATE. Rendering goes on after the error, and Finish
  // discards the text.
  if (target_.empty()) w.SetError(orvo::NewError("an update on conflict needs a conflict target"));
  if (set_.Items().empty()) w.SetError(orvo::NewError("an update on conflict needs values to set"));
  w.Raw(" DO UPDATE SET ");
  RenderSet(w, set_);
  // This condition belongs to the update: a conflicting row that fails it is left unchanged and no
  // new row is inserted.
  RenderConds(w, " WHERE ", where_);
}

// In DO UPDATE, PostgreSQL offers the row proposed for insertion under this table name.
Ident Excluded(std::string_view col) { return Ident("", "excluded", std::string(col)); }

// ---- insert ----

Expr InsertDataset::BareName(const Expr& e) {
  // The column list of an INSERT takes bare names, so qualifiers are removed from identifiers;
  // other expressions pass through unchanged.
  if (auto id = dt::AsIdent(e)) return dt::DelCol(*id);
  return e;
}

// Changes the object itself, so RowList calls it on its copy. Conversion reduces the keys to bare
// column names.
void InsertDataset::AddRow(const Record& r) { rows_.push_back(ConvertRecord(r)); }
void InsertDataset::AddRow(const ColRecord& r) { rows_.push_back(r); }

InsertDataset InsertDataset::RowList(const std::vector<Record>& rows) const {
  auto d = *this;
  for (const auto& r : rows) d.AddRow(r);
  return d;
}

InsertDataset InsertDataset::RowList(const std::vector<ColRecord>& rows) const {
  auto d = *this;
  for (const auto& r : rows) d.AddRow(r);
  return d;
}

InsertDataset InsertDataset::FromQuery(Statement query) const {
  auto d = *this;
  d.query_ = std::move(query);
  return d;
}

InsertDataset InsertDataset::OnConflict(Conflict c) const {
  auto d = *this;
  d.conflict_ = std::move(c);
  return d;
}

orvo::Result<SQL> InsertDataset::ToSQL() const { return Finish(*this); }

void InsertDataset::Render(dt::Writer& w) const {
  w.Raw("INSERT INTO ");
  w.Ident(table_);
  // Adds up three conditions as 0 or 1. More than one source is an error, and none at all ends in
  // DEFAULT VALUES below.
  int sources = !rows_.empty() + !vals_.empty() + query_.has_value();
  if (sources > 1)
    w.SetError(orvo::NewError("an insert takes rows, values or a query, not several"));
  if (!rows_.empty()) {
    const auto& first = rows_.front().Items();
    for (const auto& r : rows_) {
      // Set keeps column names unique within a record, so equal size plus finding each column of
      // the first row means the same set of columns, in whatever order.
      bool same = r.Items().size() == first.size();
      for (const auto& [col, v] : first) {
        bool found = false;
        for (const auto& [c2, v2] : r.Items()) found = found || c2 == col;
        same = same && found;
      }
      if (!same) w.SetError(orvo::NewError("rows with different columns"));
    }
    w.Raw(" (");
    for (std::size_t i = 0; i < first.size(); ++i) {
      if (i) w.Raw(", ");
      w.Ident(first[i].first);
    }
    w.Raw(") VALUES ");
    for (std::size_t ri = 0; ri < rows_.size(); ++ri) {
      if (ri) w.Raw(", ");
      w.Raw("(");
      for (std::size_t i = 0; i < first.size(); ++i) {
        if (i) w.Raw(", ");
        // Values are looked up by name in the order of the first row: after a row (a, b), a row
        // given as (b, a) is still written as a, b.
        for (const auto& [col, v] : rows_[ri].Items())
          if (col == first[i].first) v.Render(w);
      }
      w.Raw(")");
    }
  } else {
    if (Count(cols_) > 0) {
      w.Raw(" (");
      RenderList(w, cols_);
      w.Raw(")");
    }
    if (!vals_.empty()) {
      w.Raw(" VALUES ");
      for (std::size_t ri = 0; ri < vals_.size(); ++ri) {
        if (ri) w.Raw(", ");
        // The lengths are compared only when columns were named; otherwise the values follow the
        // table's own column order.
        if (!cols_.empty() && vals_[ri].size() != cols_.size())
          w.SetError(orvo::NewError("rows of values must match the columns"));
        w.Raw("(");
        RenderList(w, vals_[ri]);
        w.Raw(")");
      }
    } else if (query_) {
      w.Raw(" ");
      query_->Render(w);
    } else {
      w.Raw(" DEFAULT VALUES");
    }
  }
  if (conflict_) conflict_->Render(w);
  if (Count(returning_) > 0) {
    w.Raw(" RETURNING ");
    RenderList(w, returning_);
  }
}

// ---- update ----

UpdateDataset UpdateDataset::Set(const Record& r) const { return Set(ConvertRecord(r)); }

// Replaces the whole record; columns from an earlier Set are not merged in.
UpdateDataset UpdateDataset::Set(ColRecord r) const {
  auto d = *this;
  d.set_ = std::move(r);
  return d;
}

orvo::Result<SQL> UpdateDataset::ToSQL() const { return Finish(*this); }

void UpdateDataset::Render(dt::Writer& w) const {
  w.Raw("UPDATE ");
  // Rendered as an expression, so the table may carry an alias, whereas insert and delete quote a
  // single plain name.
  table_.Render(w);
  if (set_.Items().empty()) w.SetError(orvo::NewError("an update needs values to set"));
  w.Raw(" SET ");
  RenderSet(w, set_);
  if (Count(from_) > 0) {
    w.Raw(" FROM ");
    RenderList(w, from_);
  }
  RenderConds(w, " WHERE ", where_);
  if (Count(returning_) > 0) {
    w.Raw(" RETURNING ");
    RenderList(w, returning_);
  }
}

// ---- delete ----

orvo::Result<SQL> DeleteDataset::ToSQL() const { return Finish(*this); }

void DeleteDataset::Render(dt::Writer& w) const {
  w.Raw("DELETE FROM ");
  w.Ident(table_);
  // If no condition is left after empty ones are dropped, no WHERE is written and the statement
  // covers every row; the same holds for updates. The table has no alias here, so columns
  // qualified by one would not resolve.
  RenderConds(w, " WHERE ", where_);
  if (Count(returning_) > 0) {
    w.Raw(" RETURNING ");
    RenderList(w, returning_);
  }
}

}  // namespace orvo::common::dbi::gq
