/*
 * Builds SQL expressions as trees of constant nodes and turns them into text by one walk over the
 * tree. The operators and factory functions only allocate nodes that hold their operands;
 * identifiers are checked and values numbered when a Writer is passed down through Render. Text
 * and arguments grow together in that one Writer, so the order in which nodes render their
 * children is also the order of the placeholders. An error does not stop the walk: the Writer
 * keeps the first one, and its text may only be used once err() has been found empty.
 */
#include "internal/common/dbi/dt/expr.h"

#include <fmt/format.h>

namespace orvo::common::dbi::dt {

// The ranges are plain ASCII, so the result does not depend on the locale and bytes of UTF-8
// letters are refused. "a$1" passes, "1a" and "a.b" do not; 63 bytes pass, 64 do not.
bool ValidIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '$') return false;
  return true;
}

orvo::Error CheckIdentifier(std::string_view name) {
  if (ValidIdentifier(name)) return {};
  std::string q = "\"";
  // Unsigned, because bytes from 0x80 up would be negative as signed chars and be taken for
  // control characters below 0x20. A newline is shown as \x0a, and a quote gets a backslash before
  // it.
  for (unsigned char c : name) {
    if (c == '"' || c == '\\')
      q += fmt::format("\\{}", char(c));
    else if (c < 0x20 || c == 0x7f)
      q += fmt::format("\\x{:02x}", c);
    else
      q += char(c);
  }
  q += '"';
  return orvo::Wrapf("invalid sql identifier {}", q);
}

// On a bad name nothing is written but rendering goes on, so the text then has a gap. No escaping
// is needed between the quotes, because the accepted pattern contains no quote character.
void Writer::Ident(std::string_view name) {
  if (auto e = CheckIdentifier(name)) {
    SetError(e);
    return;
  }
  sql_ += '"';
  sql_ += name;
  sql_ += '"';
}

void Writer::Arg(Value v) {
  if (auto e = v.Err()) SetError(e);
  // The value is stored before its number is written, so the size is already the 1-based position:
  // the third argument gives $3. An invalid value is stored as well, and its error fails the
  // statement. Equal values are not merged; each call takes a new number.
  args_.push_back(std::move(v));
  sql_ += '$';
  sql_ += fmt::format("{}", args_.size());
}

namespace {

class ValueNode : public Node {
 public:
  explicit ValueNode(Value v) : v_(std::move(v)) {}
  void Render(Writer& w) const override { w.Arg(v_); }

 private:
  Value v_;
};

class IdentNode : public Node {
 public:
  IdentNode(std::string s, std::string t, std::string c)
      : s_(std::move(s)), t_(std::move(t)), c_(std::move(c)) {}
  Ident ToIdent() const { return Ident(s_, t_, c_); }
  void Render(Writer& w) const override {
    // With all three parts empty the loop below would write nothing and leave a hole in the
    // statement, so the check of an empty name is used to raise the error.
    if (s_.empty() && t_.empty() && c_.empty()) w.SetError(CheckIdentifier(""));
    bool first = true;
    for (const std::string* part : {&s_, &t_, &c_}) {
      if (part->empty()) continue;
      if (!first) w.Raw(".");
      first = false;
      // The address comparison allows the star only as the column part: table u with column *
      // gives "u".*, while a table called * goes through Ident and fails.
      if (*part == "*" && part == &c_)
        w.Raw("*");
      else
        w.Ident(*part);
    }
  }

 private:
  std::string s_, t_, c_;
};

class AliasedTableNode : public Node {
 public:
  AliasedTableNode(Expr table, std::string alias) : t_(std::move(table)), a_(std::move(alias)) {}
  void Render(Writer& w) const override {
    t_.Render(w);
    if (!a_.empty()) {
      w.Raw(" AS ");
      w.Ident(a_);
    }
  }

 private:
  Expr t_;
  std::string a_;
};

// The operator text brings its own spaces. The outer parentheses keep the grouping of the tree
// whatever the precedence of the operators around it, and the left side takes its placeholders
// before the right.
class BinaryNode : public Node {
 public:
  BinaryNode(Expr l, std::string op, Expr r)
      : l_(std::move(l)), op_(std::move(op)), r_(std::move(r)) {}
  void Render(Writer& w) const override {
    w.Raw("(");
    l_.Render(w);
    w.Raw(op_);
    r_.Render(w);
    w.Raw(")");
  }

 private:
  Expr l_;
  std::string op_;
  Expr r_;
};

class PostfixNode : public Node {
 public:
  PostfixNode(Expr e, std::string op) : e_(std::move(e)), op_(std::move(op)) {}
  void Render(Writer& w) const override {
    w.Raw("(");
    e_.Render(w);
    w.Raw(op_);
    w.Raw(")");
  }

 private:
  Expr e_;
  std::string op_;
};

class ListNode : public Node {
 public:
  ListNode(std::vector<Expr> items, std::string sep, std::string open, std::string close)
      : items_(std::move(items)),
        sep_(std::move(sep)),
        open_(std::move(open)),
        close_(std::move(close)) {}
  void Render(Writer& w) const override {
    w.Raw(open_);
    bool first = true;
    for (const auto& e : items_) {
      // Empty items are passed over, so the separator depends on what was already written and not
      // on the index: {empty, a, b} gives "a, b" without a leading comma.
      if (e.Empty()) continue;
      if (!first) w.Raw(sep_);
      first = false;
      e.Render(w);
    }
    w.Raw(close_);
  }

 private:
  std::vector<Expr> items_;
  std::string sep_, open_, close_;
};

class InNode : public Node {
 public:
  InNode(Expr e, std::vector<Expr> items, bool negate)
      : e_(std::move(e)), items_(std::move(items)), negate_(negate) {}
  void Render(Writer& w) const override {
    // PostgreSQL has no empty IN list, so a constant takes its place. The left expression is not
    // rendered then, and its values take no placeholder numbers.
    if (items_.empty()) {
      w.Raw(negate_ ? "(TRUE)" : "(FALSE)");
      return;
    }
    w.Raw("(");
    e_.Render(w);
    w.Raw(negate_ ? " NOT IN (" : " IN (");
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (i) w.Raw(", ");
      items_[i].Render(w);
    }
    w.Raw("))");
  }

 private:
  Expr e_;
  std::vector<Expr> items_;
  bool negate_;
};

class WrapNode : public Node {
 public:
  WrapNode(std::string pre, Expr e, std::string post)
      : pre_(std::move(pre)), e_(std::move(e)), post_(std::move(post)) {}
  void Render(Writer& w) const override {
    w.Raw(pre_);
    e_.Render(w);
    w.Raw(post_);
  }

 private:
  std::string pre_;
  Expr e_;
  std::string post_;
};

class AliasNode : public Node {
 public:
  AliasNode(Expr e, std::string alias) : e_(std::move(e)), a_(std::move(alias)) {}
  void Render(Writer& w) const override {
    e_.Render(w);
    w.Raw(" AS ");
    w.Ident(a_);
  }

 private:
  Expr e_;
  std::string a_;
};

// Splices arguments into program text. With the text "x = ? + ?" and one argument, "x = " is
// copied, the argument becomes $1, and the loop ends because no argument is left; the tail " + ?"
// is then copied unchanged. The scan knows nothing of SQL quoting, so a question mark inside a
// quoted string takes an argument too.
class LiteralNode : public Node {
 public:
  LiteralNode(std::string sql, std::vector<Expr> args)
      : sql_(std::move(sql)), args_(std::move(args)) {}
  void Render(Writer& w) const override {
    std::size_t next = 0;
    // Start of the text not yet copied; it moves just past each question mark that was replaced.
    std::size_t start = 0;
    for (std::size_t i = 0; i < sql_.size() && next < args_.size(); ++i) {
      if (sql_[i] != '?') continue;
      w.Raw(std::string_view(sql_).substr(start, i - start));
      args_[next++].Render(w);
      start = i + 1;
    }
    w.Raw(std::string_view(sql_).substr(start));
    // Arguments left over mean too few placeholders; dropping them silently would change the
    // statement.
    if (next < args_.size())
      w.SetError(orvo::Wrapf("literal \"{}\" has {} arguments but fewer placeholders", sql_,
                             args_.size()));
  }

 private:
  std::string sql_;
  std::vector<Expr> args_;
};

class RawNode : public Node {
 public:
  explicit RawNode(std::string s) : s_(std::move(s)) {}
  void Render(Writer& w) const override { w.Raw(s_); }

 private:
  std::string s_;
};

// Function and type names are written by the program; the check keeps them
// to plain words so that nothing else can ever stand there.
bool ValidKeyword(std::string_view s) {
  // Dots, spaces and brackets admit names such as "text[]" or "timestamp with time zone".
  // Parentheses are refused, so a type with a length, like varchar(10), does not pass.
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '.' || c == ' ' || c == '[' || c == ']'))
      return false;
  return true;
}

// Copying an Expr shares its node, so one subexpression can stand in several trees. Each place it
// is rendered binds its values again under new numbers.
Expr Bin(const Expr& l, const char* op, const Expr& r) {
  return Expr(std::make_shared<BinaryNode>(l, op, r));
}

Expr Post(const Expr& e, const char* op) { return Expr(std::make_shared<PostfixNode>(e, op)); }

}  // namespace

Expr Expr::FromValue(Value v) { return Expr(std::make_shared<ValueNode>(std::move(v))); }

Expr Expr::Eq(const Expr& v) const { return Bin(*this, " = ", v); }
Expr Expr::Neq(const Expr& v) const { return Bin(*this, " != ", v); }
Expr Expr::Gt(const Expr& v) const { return Bin(*this, " > ", v); }
Expr Expr::Gte(const Expr& v) const { return Bin(*this, " >= ", v); }
Expr Expr::Lt(const Expr& v) const { return Bin(*this, " < ", v); }
Expr Expr::Lte(const Expr& v) const { return Bin(*this, " <= ", v); }
Expr Expr::Like(const Expr& v) const { return Bin(*this, " LIKE ", v); }
Expr Expr::NotLike(const Expr& v) const { return Bin(*this, " NOT LIKE ", v); }
Expr Expr::ILike(const Expr& v) const { return Bin(*this, " ILIKE ", v); }
Expr Expr::NotILike(const Expr& v) const { return Bin(*this, " NOT ILIKE ", v); }
Expr Expr::In(const std::vector<Expr>& items) const {
  return Expr(std::make_shared<InNode>(*this, items, false));
}
Expr Expr::NotIn(const std::vector<Expr>& items) const {
  return Expr(std::make_shared<InNode>(*this, items, true));
}
// Adds no parentheses around the right side, so the subquery has to write its own; a select
// converted to an Expr does.
Expr Expr::In(const Expr& subquery) const { return Bin(*this, " IN ", subquery); }
Expr Expr::NotIn(const Expr& subquery) const { return Bin(*this, " NOT IN ", subquery); }
Expr Expr::IsNull() const { return Post(*this, " IS NULL"); }
Expr Expr::IsNotNull() const { return Post(*this, " IS NOT NULL"); }
Expr Expr::IsTrue() const { return Post(*this, " IS TRUE"); }
Expr Expr::IsFalse() const { return Post(*this, " IS FALSE"); }
Expr Expr::As(std::string_view alias) const {
  return Expr(std::make_shared<AliasNode>(*this, std::string(alias)));
}
Expr Expr::Cast(std::string_view type) const {
  // Cast returns an expression and cannot report an error itself. The error travels in an invalid
  // value, which Writer::Arg picks up when the statement is rendered.
  if (!ValidKeyword(type))
    return LiteralOf("?", {Value::Invalid(orvo::Wrapf("invalid cast type {}", type))});
  return Expr(std::make_shared<WrapNode>("CAST(", *this, fmt::format(" AS {})", type)));
}
Order Expr::Asc() const { return Order(*this, false); }
Order Expr::Desc() const { return Order(*this, true); }

// Works on a copy, so the original keeps its setting; of several calls in a chain the last one
// wins.
Order Order::NullsFirst() const {
  Order o = *this;
  o.nulls_ = 1;
  return o;
}
Order Order::NullsLast() const {
  Order o = *this;
  o.nulls_ = 2;
  return o;
}
void Order::Render(Writer& w) const {
  e_.Render(w);
  w.Raw(desc_ ? " DESC" : " ASC");
  if (nulls_ == 1) w.Raw(" NULLS FIRST");
  if (nulls_ == 2) w.Raw(" NULLS LAST");
}

// The node gets copies because the base class is initialised before the members, which then take
// the strings by move. The parts are held twice on purpose: the members serve the accessors, and
// the node still has them after the object was cut down to a plain Expr.
Ident::Ident(std::string schema, std::string table, std::string col)
    : Expr(std::make_shared<IdentNode>(schema, table, col)),
      schema_(std::move(schema)),
      table_(std::move(table)),
      col_(std::move(col)) {}

AliasedTable::AliasedTable(Ident table, std::string alias)
    : Expr(std::make_shared<AliasedTableNode>(table, alias)),
      table_(std::move(table)),
      alias_(std::move(alias)) {}

// Leaves out the real table name, since PostgreSQL hides it once the table has an alias.
Ident AliasedTable::Col(std::string_view name) const {
  return Ident("", alias_, std::string(name));
}

// Looks at the node's type, so it works after slicing. An empty expression, or an identifier
// wrapped by As or in an aliased table, gives nullopt.
std::optional<Ident> AsIdent(const Expr& e) {
  if (auto* n = dynamic_cast<const IdentNode*>(e.node().get())) return n->ToIdent();
  return std::nullopt;
}

Ident C(std::string_view col) { return Ident("", "", std::string(col)); }
Ident T(std::string_view table) { return Ident("", std::string(table), ""); }

Expr LiteralOf(std::string_view sql, std::vector<Expr> args) {
  return Expr(std::make_shared<LiteralNode>(std::string(sql), std::move(args)));
}

// The name and the opening bracket form the list's opening text, so a call without arguments comes
// out as name(). A bad name is reported at rendering, as in Cast.
Expr Func(std::string_view name, std::vector<Expr> args) {
  if (!ValidKeyword(name))
    return LiteralOf("?", {Value::Invalid(orvo::Wrapf("invalid function name {}", name))});
  return Expr(std::make_shared<ListNode>(std::move(args), ", ", std::string(name) + "(", ")"));
}

Expr Star() { return Expr(std::make_shared<RawNode>("*")); }

// Empty items are skipped, so a caller may pass optional conditions as empty expressions.
Expr And(std::vector<Expr> items) {
  return Expr(std::make_shared<ListNode>(std::move(items), " AND ", "(", ")"));
}
Expr Or(std::vector<Expr> items) {
  return Expr(std::make_shared<ListNode>(std::move(items), " OR ", "(", ")"));
}
// Adds no parentheses of its own. Comparisons, And and Or bring theirs; a literal is negated just
// as it is written.
Expr Not(const Expr& e) { return Expr(std::make_shared<WrapNode>("NOT ", e, "")); }

std::string TabName(const AliasedTable& t) { return t.Table().Table(); }
std::string ColName(const Ident& i) { return i.Col(); }
Ident DelCol(const Ident& i) { return Ident("", "", i.Col()); }

// Binds the whole list as one parameter, so the SQL text stays the same for every list length,
// whereas In writes one placeholder per item.
Expr AnyText(const types::TextArray& list) { return Func("any", {Expr(Value(list))}); }
Expr AnyUUID(const types::UUIDArray& list) { return Func("any", {Expr(Value(list))}); }
Expr ArrayAgg(const Expr& e) { return Func("array_agg", {e}); }
Expr Count1() { return LiteralOf("count(1)", {}); }
Expr Now() { return LiteralOf("now()", {}); }
// PostgreSQL counts parts from 1: part 2 of "a/b/c" split at "/" is "b".
Expr SplitPart(const Expr& text, std::string_view delimiter, int part) {
  return Func("split_part", {text, Expr(std::string(delimiter)), Expr(part)});
}

}  // namespace orvo::common::dbi::dt
