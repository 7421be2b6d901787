// Rendering the tree back to source text.
#include <fmt/format.h>

#include "internal/common/littlelang/parser/ast.h"
#include "internal/common/util/text.h"

namespace orvo::common::littlelang::parser {

namespace {

// Puts four blanks at the start and after each newline. Nested blocks are indented once by every
// enclosing block, so depth adds up without being passed along. Empty text still yields four
// blanks, which is why an empty if body prints as a line of blanks.
std::string indent(const std::string& s) {
  std::string out = "    ";
  for (char c : s) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

std::string joinExprs(const std::vector<ExprPtr>& es) {
  std::string out;
  for (size_t i = 0; i < es.size(); i++) {
    if (i) out += ", ";
    out += es[i]->String();
  }
  return out;
}

// Shared by definitions and function literals. An empty body stays on one line as "{}", unlike the
// bodies of if, while and for. The dots follow the last parameter without a comma, as in "func
// g(a, b...) {}".
std::string funcBody(const std::vector<std::string>& params, bool ellipsis, const Block& body,
                     std::string_view name) {
  std::string ps;
  for (size_t i = 0; i < params.size(); i++) {
    if (i) ps += ", ";
    ps += params[i];
  }
  std::string b = body.empty() ? "" : "\n" + indent(BlockString(body)) + "\n";
  return fmt::format("func {}({}{}) {{{}}}", name, ps, ellipsis ? "..." : "", b);
}

}  // namespace

// Newlines go only between statements; callers add those around the block, so an empty block gives
// an empty string.
std::string BlockString(const Block& b) {
  std::string out;
  for (size_t i = 0; i < b.size(); i++) {
    if (i) out += '\n';
    out += b[i]->String();
  }
  return out;
}

// Parentheses are written even where precedence makes them needless, so the text shows the tree's
// grouping.
std::string Binary::String() const {
  return fmt::format("({} {} {})", Left->String(), tokenizer::TokenName(Operator), Right->String());
}

// The word "not" needs a blank before its operand; the minus sign does not: "(not x)" but "(-a)".
std::string Unary::String() const {
  return fmt::format("({}{}{})", tokenizer::TokenName(Operator), Operator == Token::NOT ? " " : "",
                     Operand->String());
}

std::string Call::String() const {
  return fmt::format("{}({}{})", Function->String(), joinExprs(Arguments), Ellipsis ? "..." : "");
}

// Each alternative of the value has an overload of its own type, so a bool prints as a word and
// not as a number. Strings are quoted and escaped again, because the tree holds them decoded.
std::string Literal::String() const {
  struct V {
    std::string operator()(Nil) const { return "nil"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(const std::string& s) const { return util::GoQuote(s); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(V{}, Value);
}

std::string List::String() const { return "[" + joinExprs(Values) + "]"; }

std::string Map::String() const {
  std::string out = "{";
  for (size_t i = 0; i < Items.size(); i++) {
    if (i) out += ", ";
    out += Items[i].Key->String() + ": " + Items[i].Value->String();
  }
  return out + "}";
}

std::string FunctionExpression::String() const {
  // "func(" directly, without the definition's name and blank.
  std::string s = funcBody(Parameters, Ellipsis, *Body, "");
  // With an empty name funcBody yields "func (x) {...}". Its first five characters are "func" and
  // the blank, so cutting them and putting "func" back closes the gap.
  return "func" + s.substr(5);
}

// Dotted access has no printed form of its own: a.b comes out as a["b"].
std::string Subscript::String() const {
  return fmt::format("{}[{}]", Container->String(), Subscript_->String());
}

std::string Variable::String() const { return Name; }

std::string Assign::String() const {
  return fmt::format("{} = {}", Target->String(), Value->String());
}

// Else is dereferenced without a test, so it must point to a block even when the source has no
// else. An empty block there prints nothing, hence "if a {} else {}" loses its else. An "else if"
// prints as an if inside the else block.
std::string If::String() const {
  std::string s = fmt::format("if {} {{\n{}\n}}", Condition->String(), indent(BlockString(*Body)));
  if (!Else->empty()) s += fmt::format(" else {{\n{}\n}}", indent(BlockString(*Else)));
  return s;
}

std::string While::String() const {
  return fmt::format("while {} {{\n{}\n}}", Condition->String(), indent(BlockString(*Body)));
}

std::string For::String() const {
  return fmt::format("for {} in {} {{\n{}\n}}", Name, Iterable->String(),
                     indent(BlockString(*Body)));
}

std::string Return::String() const { return "return " + Result->String(); }

std::string ExpressionStatement::String() const { return Expression_->String(); }

std::string FunctionDefinition::String() const {
  return funcBody(Parameters, Ellipsis, *Body, Name);
}

}  // namespace orvo::common::littlelang::parser
