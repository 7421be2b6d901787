// The query builder of the process: the PostgreSQL dialect, rendered in
// prepared form only (every value a numbered, bound parameter), tables named
// through aliased table expressions, and records keyed by column identifiers
// that are reduced to bare column names where PostgreSQL demands them
// (INSERT column lists, RETURNING of an INSERT, SET lists).
//
//   struct Folders {
//     dt::AliasedTable T;
//     dt::Ident ID, Name;
//     explicit Folders(std::string_view alias = {})
//         : T(gq::Table("folders", "fol", alias)), ID(T.Col("id")), Name(T.Col("name")) {}
//   };
//   Folders f;
//   gq::From(f.T).Select(f.ID).Where(f.Name.Eq("INBOX"));
//     -> SELECT "fol"."id" FROM "folders" AS "fol" WHERE ("fol"."name" = $1)
#pragma once

#include <concepts>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/dbi/dt/expr.h"
#include "internal/common/trace/error.h"

namespace orvo::common::dbi::gq {

using dt::AliasedTable;
using dt::Expr;
using dt::Ident;
using dt::L;
using dt::Order;
using types::Value;

// A rendered statement.
struct SQL {
  std::string text;
  std::vector<Value> args;
};

// What every executing function accepts.
class Dataset {
 public:
  virtual ~Dataset() = default;
  // The SQL text and its arguments; an error the statement recorded while it
  // was built (an invalid identifier, an unusable value) comes out here.
  virtual orvo::Result<SQL> ToSQL() const = 0;
  // Renders into a statement under construction (for subqueries).
  virtual void Render(dt::Writer& w) const = 0;
};

// Any statement, held by value: the element of a list of statements.
class Statement : public Dataset {
 public:
  template <class D>
  requires(std::derived_from<D, Dataset> && !std::same_as<D, Statement>) Statement(D d)
      : d_(std::make_shared<D>(std::move(d))) {}
  orvo::Result<SQL> ToSQL() const override { return d_->ToSQL(); }
  void Render(dt::Writer& w) const override { d_->Render(w); }

 private:
  std::shared_ptr<const Dataset> d_;
};

// A statement written out in full, with $1.. placeholders for its values.
class RawDataset : public Dataset {
 public:
  RawDataset(std::string sql, std::vector<Value> args)
      : sql_(std::move(sql)), args_(std::move(args)) {}
  orvo::Result<SQL> ToSQL() const override;
  void Render(dt::Writer& w) const override;

 private:
  std::string sql_;
  std::vector<Value> args_;
};

template <class... A>
RawDataset Raw(std::string sql, A&&... args) {
  return RawDataset(std::move(sql), std::vector<Value>{Value(std::forward<A>(args))...});
}

// A row or change set keyed by column identifiers (usually alias-qualified).
// A key given twice keeps its last value.
class Record {
 public:
  Record() = default;
  Record(std::initializer_list<std::pair<Ident, Expr>> items);
  void Set(const Ident& col, Expr v);
  const std::vector<std::pair<Ident, Expr>>& Items() const { return items_; }

 private:
  std::vector<std::pair<Ident, Expr>> items_;
};

// A row or change set keyed by bare column names.
class ColRecord {
 public:
  ColRecord() = default;
  ColRecord(std::initializer_list<std::pair<std::string, Expr>> items);
  void Set(std::string col, Expr v);
  const std::vector<std::pair<std::string, Expr>>& Items() const { return items_; }

 private:
  std::vector<std::pair<std::string, Expr>> items_;
};

// The column-name record of a Record: each key reduced to its column name;
// two keys of the same column name keep the later value.
ColRecord ConvertRecord(const Record& r);

// The table `name` under the first optional alias that is given (not empty),
// else under the default alias.
AliasedTable TableOf(std::string_view name, std::string_view defaultAlias,
                     std::initializer_list<std::string_view> aliases);
template <class... A>
AliasedTable Table(std::string_view name, std::string_view defaultAlias, A&&... aliases) {
  return TableOf(name, defaultAlias, {std::string_view(aliases)...});
}

namespace detail {

// Conditions of every Where call, joined with AND.
template <class D>
class Filtered {
 public:
  template <class... E>
  D Where(E&&... conds) const {
    D d = static_cast<const D&>(*this);
    (static_cast<Filtered&>(d).where_.push_back(Expr(std::forward<E>(conds))), ...);
    return d;
  }

 protected:
  std::vector<Expr> where_;
};

// A RETURNING list, rendered as given.
template <class D>
class Returns {
 public:
  template <class... E>
  D Returning(E&&... cols) const {
    D d = static_cast<const D&>(*this);
    static_cast<Returns&>(d).returning_ = {Expr(std::forward<E>(cols))...};
    return d;
  }

 protected:
  std::vector<Expr> returning_;
};

}  // namespace detail

enum class Lock { None, Update, NoKeyUpdate, Share, KeyShare };
enum class LockWait { Wait, NoWait, SkipLocked };

class SelectDataset : public Dataset, public detail::Filtered<SelectDataset> {
 public:
  SelectDataset() = default;

  template <class... E>
  SelectDataset Select(E&&... cols) const {
    return SelectList({Expr(std::forward<E>(cols))...});
  }
  SelectDataset SelectList(std::vector<Expr> cols) const;
  template <class... E>
  SelectDataset SelectAppend(E&&... cols) const {
    auto d = *this;
    (d.cols_.push_back(Expr(std::forward<E>(cols))), ...);
    return d;
  }
  SelectDataset Distinct() const;
  template <class... E>
  SelectDataset From(E&&... tables) const {
    auto d = *this;
    d.from_ = {Expr(std::forward<E>(tables))...};
    return d;
  }
  SelectDataset Join(const Expr& table, const Expr& on) const {
    return AddJoin("INNER JOIN", table, on);
  }
  SelectDataset InnerJoin(const Expr& table, const Expr& on) const {
    return AddJoin("INNER JOIN", table, on);
  }
  SelectDataset LeftJoin(const Expr& table, const Expr& on) const {
    return AddJoin("LEFT JOIN", table, on);
  }
  SelectDataset RightJoin(const Expr& table, const Expr& on) const {
    return AddJoin("RIGHT JOIN", table, on);
  }
  SelectDataset FullJoin(const Expr& table, const Expr& on) const {
    return AddJoin("FULL JOIN", table, on);
  }
  SelectDataset CrossJoin(const Expr& table) const { return AddJoin("CROSS JOIN", table, Expr()); }
  template <class... E>
  SelectDataset GroupBy(E&&... cols) const {
    auto d = *this;
    d.group_ = {Expr(std::forward<E>(cols))...};
    return d;
  }
  template <class... E>
  SelectDataset Having(E&&... conds) const {
    auto d = *this;
    (d.having_.push_back(Expr(std::forward<E>(conds))), ...);
    return d;
  }
  template <class... O>
  SelectDataset Order(O&&... items) const {
    auto d = *this;
    d.order_ = {dt::Order(std::forward<O>(items))...};
    return d;
  }
  SelectDataset Limit(std::uint64_t n) const;
  SelectDataset Offset(std::uint64_t n) const;
  SelectDataset ForUpdate(LockWait w = LockWait::Wait) const { return WithLock(Lock::Update, w); }
  SelectDataset ForNoKeyUpdate(LockWait w = LockWait::Wait) const {
    return WithLock(Lock::NoKeyUpdate, w);
  }
  SelectDataset ForShare(LockWait w = LockWait::Wait) const { return WithLock(Lock::Share, w); }
  SelectDataset ForKeyShare(LockWait w = LockWait::Wait) const {
    return WithLock(Lock::KeyShare, w);
  }
  // A common table expression: WITH "name" AS (query) before the select.
  SelectDataset With(std::string_view name, Statement query) const;

  // The select as a parenthesised subquery.
  operator Expr() const;

  orvo::Result<SQL> ToSQL() const override;
  void Render(dt::Writer& w) const override;

 private:
  SelectDataset AddJoin(const char* kind, const Expr& table, const Expr& on) const;
  SelectDataset WithLock(Lock l, LockWait w) const;

  struct JoinItem {
    std::string kind;
    Expr table, on;
  };
  std::vector<std::pair<std::string, Statement>> with_;
  bool distinct_ = false;
  std::vector<Expr> cols_;
  std::vector<Expr> from_;
  std::vector<JoinItem> joins_;
  std::vector<Expr> group_;
  std::vector<Expr> having_;
  std::vector<dt::Order> order_;
  std::optional<std::uint64_t> limit_, offset_;
  Lock lock_ = Lock::None;
  LockWait wait_ = LockWait::Wait;
};

// ON CONFLICT of an insert.
class Conflict : public detail::Filtered<Conflict> {
 public:
  // ON CONFLICT DO NOTHING, optionally for the given target columns.
  static Conflict DoNothing(std::vector<std::string> target = {});
  // ON CONFLICT (target) DO UPDATE SET ...; a Record is reduced to column
  // names. Excluded(col) names the row that was to be inserted.
  static Conflict DoUpdate(std::vector<std::string> target, const Record& set);
  static Conflict DoUpdate(std::vector<std::string> target, ColRecord set);
  void Render(dt::Writer& w) const;

 private:
  std::vector<std::string> target_;
  bool update_ = false;
  ColRecord set_;
};

inline Conflict DoNothing(std::vector<std::string> target = {}) {
  return Conflict::DoNothing(std::move(target));
}
inline Conflict DoUpdate(std::vector<std::string> target, const Record& set) {
  return Conflict::DoUpdate(std::move(target), set);
}
inline Conflict DoUpdate(std::vector<std::string> target, ColRecord set) {
  return Conflict::DoUpdate(std::move(target), std::move(set));
}
// EXCLUDED."col" in the update of a conflict.
Ident Excluded(std::string_view col);

// An insert into the bare table name (the alias is not used). Column
// identifiers given to Rows, Cols and Returning are reduced to their names.
class InsertDataset : public Dataset {
 public:
  explicit InsertDataset(std::string table) : table_(std::move(table)) {}

  // Rows as Records (reduced to column names) or ColRecords; every row must
  // name the same columns.
  template <class... R>
  InsertDataset Rows(const R&... rows) const {
    auto d = *this;
    (d.AddRow(rows), ...);
    return d;
  }
  InsertDataset RowList(const std::vector<Record>& rows) const;
  InsertDataset RowList(const std::vector<ColRecord>& rows) const;
  template <class... E>
  InsertDataset Cols(E&&... cols) const {
    auto d = *this;
    (d.cols_.push_back(BareName(Expr(std::forward<E>(cols)))), ...);
    return d;
  }
  // One row of values for the columns given to Cols.
  template <class... E>
  InsertDataset Vals(E&&... vals) const {
    auto d = *this;
    d.vals_.push_back({Expr(std::forward<E>(vals))...});
    return d;
  }
  InsertDataset FromQuery(Statement query) const;
  InsertDataset OnConflict(Conflict c) const;
  template <class... E>
  InsertDataset Returning(E&&... cols) const {
    auto d = *this;
    d.returning_ = {BareName(Expr(std::forward<E>(cols)))...};
    return d;
  }

  orvo::Result<SQL> ToSQL() const override;
  void Render(dt::Writer& w) const override;

 private:
  static Expr BareName(const Expr& e);
  void AddRow(const Record& r);
  void AddRow(const ColRecord& r);

  std::string table_;
  std::vector<Expr> cols_;
  std::vector<std::vector<Expr>> vals_;
  std::vector<ColRecord> rows_;
  std::optional<Statement> query_;
  std::optional<Conflict> conflict_;
  std::vector<Expr> returning_;
};

// An update of the table under its alias; conditions and RETURNING may use
// qualified columns, the SET list is reduced to column names.
class UpdateDataset : public Dataset,
                      public detail::Filtered<UpdateDataset>,
                      public detail::Returns<UpdateDataset> {
 public:
  explicit UpdateDataset(AliasedTable t) : table_(std::move(t)) {}

  UpdateDataset Set(const Record& r) const;
  UpdateDataset Set(ColRecord r) const;
  template <class... E>
  UpdateDataset From(E&&... tables) const {
    auto d = *this;
    d.from_ = {Expr(std::forward<E>(tables))...};
    return d;
  }

  orvo::Result<SQL> ToSQL() const override;
  void Render(dt::Writer& w) const override;

 private:
  AliasedTable table_;
  ColRecord set_;
  std::vector<Expr> from_;
};

// A deletion from the bare table, without alias: its conditions use
// unqualified columns (dt::DelCol).
class DeleteDataset : public Dataset,
                      public detail::Filtered<DeleteDataset>,
                      public detail::Returns<DeleteDataset> {
 public:
  explicit DeleteDataset(std::string table) : table_(std::move(table)) {}

  orvo::Result<SQL> ToSQL() const override;
  void Render(dt::Writer& w) const override;

 private:
  std::string table_;
};

// The one builder of the process, bound to the PostgreSQL dialect.
struct Builder {
  template <class... E>
  SelectDataset Select(E&&... cols) const {
    return SelectDataset().Select(std::forward<E>(cols)...);
  }
  template <class... E>
  SelectDataset From(E&&... tables) const {
    return SelectDataset().From(std::forward<E>(tables)...);
  }
  InsertDataset Insert(const AliasedTable& t) const { return InsertDataset(dt::TabName(t)); }
  UpdateDataset Update(const AliasedTable& t) const { return UpdateDataset(t); }
  DeleteDataset Delete(const AliasedTable& t) const { return DeleteDataset(dt::TabName(t)); }
};
inline constexpr Builder Q{};

template <class... E>
SelectDataset Select(E&&... cols) {
  return Q.Select(std::forward<E>(cols)...);
}
template <class... E>
SelectDataset From(E&&... tables) {
  return Q.From(std::forward<E>(tables)...);
}
inline InsertDataset Insert(const AliasedTable& t) { return Q.Insert(t); }
inline UpdateDataset Update(const AliasedTable& t) { return Q.Update(t); }
inline DeleteDataset Delete(const AliasedTable& t) { return Q.Delete(t); }

}  // namespace orvo::common::dbi::gq
