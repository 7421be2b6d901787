// SQL expressions of the query builder: identifiers, bound values,
// comparisons, functions and literals, rendered in the PostgreSQL dialect with
// numbered placeholders ($1, $2, ...). No value is ever written into the SQL
// text; identifiers are checked against a strict pattern and double-quoted.
#pragma once

#include <concepts>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/common/dbi/types/array.h"
#include "internal/common/dbi/types/value.h"
#include "internal/common/trace/error.h"

namespace orvo::common::dbi::dt {

using types::Value;

// Collects the SQL text and the arguments of one statement. The first
// rendering error is kept and fails the statement.
class Writer {
 public:
  void Raw(std::string_view s) { sql_ += s; }
  // A double-quoted identifier; an identifier outside the strict pattern
  // fails the statement instead of reaching the text.
  void Ident(std::string_view name);
  // A bound parameter: "$n".
  void Arg(Value v);
  void SetError(orvo::Error e) {
    if (!err_) err_ = std::move(e);
  }

  const std::string& sql() const { return sql_; }
  std::vector<Value>& args() { return args_; }
  const orvo::Error& err() const { return err_; }

 private:
  std::string sql_;
  std::vector<Value> args_;
  orvo::Error err_;
};

// Whether a name may be used as an identifier: a letter or underscore, then
// letters, digits, underscores or dollar signs, at most 63 bytes (what the
// server keeps of a name). Names that come from data must pass this before
// they name a table.
bool ValidIdentifier(std::string_view name);
// The same check as an error: "invalid sql identifier %q".
orvo::Error CheckIdentifier(std::string_view name);

class Node {
 public:
  virtual ~Node() = default;
  virtual void Render(Writer& w) const = 0;
};

class Order;

class Expr {
 public:
  // The empty expression renders nothing and is left out of lists.
  Expr() = default;
  explicit Expr(std::shared_ptr<const Node> n) : n_(std::move(n)) {}
  // A bound value.
  template <class T>
  requires(std::constructible_from<Value, T> && !std::derived_from<std::decay_t<T>, Expr>)
      Expr(T&& v)
      : Expr(FromValue(Value(std::forward<T>(v)))) {}

  bool Empty() const { return n_ == nullptr; }
  void Render(Writer& w) const {
    if (n_) n_->Render(w);
  }
  const std::shared_ptr<const Node>& node() const { return n_; }

  // Comparisons, each rendered in parentheses: ("a"."c" = $1).
  Expr Eq(const Expr& v) const;
  Expr Neq(const Expr& v) const;
  Expr Gt(const Expr& v) const;
  Expr Gte(const Expr& v) const;
  Expr Lt(const Expr& v) const;
  Expr Lte(const Expr& v) const;
  Expr Like(const Expr& v) const;
  Expr NotLike(const Expr& v) const;
  Expr ILike(const Expr& v) const;
  Expr NotILike(const Expr& v) const;
  // IN and NOT IN a list of values (an empty list matches nothing, resp.
  // everything) or a subquery.
  Expr In(const std::vector<Expr>& items) const;
  Expr NotIn(const std::vector<Expr>& items) const;
  Expr In(const Expr& subquery) const;
  Expr NotIn(const Expr& subquery) const;
  Expr IsNull() const;
  Expr IsNotNull() const;
  Expr IsTrue() const;
  Expr IsFalse() const;
  // The expression under a column alias: expr AS "alias".
  Expr As(std::string_view alias) const;
  // A cast: CAST(expr AS type); the type is written by the program.
  Expr Cast(std::string_view type) const;
  Order Asc() const;
  Order Desc() const;

 private:
  static Expr FromValue(Value v);
  std::shared_ptr<const Node> n_;
};

// An ORDER BY item.
class Order {
 public:
  Order(Expr e, bool desc) : e_(std::move(e)), desc_(desc) {}
  Order NullsFirst() const;
  Order NullsLast() const;
  void Render(Writer& w) const;

 private:
  Expr e_;
  bool desc_;
  int nulls_ = 0;  // 1 first, 2 last
};

// A column (or table) identifier: schema, table and column parts, each
// optional; rendered "schema"."table"."col".
class Ident : public Expr {
 public:
  Ident() = default;
  Ident(std::string schema, std::string table, std::string col);
  const std::string& Schema() const { return schema_; }
  const std::string& Table() const { return table_; }
  const std::string& Col() const { return col_; }

 private:
  std::string schema_, table_, col_;
};

// A table under an alias: FROM "t" AS "a". Columns taken from it are
// qualified by the alias ("a"."c"), or unqualified when the alias is empty.
class AliasedTable : public Expr {
 public:
  AliasedTable() = default;
  AliasedTable(Ident table, std::string alias);
  Ident Col(std::string_view name) const;
  const Ident& Table() const { return table_; }
  const std::string& Alias() const { return alias_; }

 private:
  Ident table_;
  std::string alias_;
};

// The identifier an expression is, if it is one (also after it was passed
// on as a plain Expr).
std::optional<Ident> AsIdent(const Expr& e);

// An unqualified column: "c".
Ident C(std::string_view col);
// A table identifier: "t".
Ident T(std::string_view table);
// A literal piece of SQL written by the program; each "?" takes the next
// argument (a value becomes a bound parameter, an expression is rendered in
// place). Extra "?" stay as they are (the jsonb operator).
template <class... A>
Expr L(std::string_view sql, A&&... args);
Expr LiteralOf(std::string_view sql, std::vector<Expr> args);
// A function call name(args...); the name is written by the program.
Expr Func(std::string_view name, std::vector<Expr> args);
// All columns: *.
Expr Star();
Expr And(std::vector<Expr> items);
Expr Or(std::vector<Expr> items);
Expr Not(const Expr& e);

template <class... A>
Expr L(std::string_view sql, A&&... args) {
  return LiteralOf(sql, std::vector<Expr>{Expr(std::forward<A>(args))...});
}

// Identifier helpers of the query builder wrapper.
// The table name of the expression that the alias names.
std::string TabName(const AliasedTable& t);
// The identifier's column part.
std::string ColName(const Ident& i);
// The same column without schema and table: the unqualified column, as
// deletions, which name the bare table, need it.
Ident DelCol(const Ident& i);
inline Ident (*const DC)(const Ident&) = DelCol;

// SQL expression functions.
// any($n) with the list as one text[] parameter: `col = any($1)`.
Expr AnyText(const types::TextArray& list);
// any($n) with the list as one uuid[] parameter.
Expr AnyUUID(const types::UUIDArray& list);
Expr ArrayAgg(const Expr& e);
Expr Count1();
Expr Now();
// split_part(text, delimiter, part), delimiter and part as parameters.
Expr SplitPart(const Expr& text, std::string_view delimiter, int part);

}  // namespace orvo::common::dbi::dt
