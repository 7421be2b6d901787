/*
 * Feeds source strings to ParseProgram and checks the result from the outside: by the printed
 * program or the error text, and in one test by the positions stored in the tree. Both tables go
 * through the parse helper, so they also exercise the printer and the tokenizer. The remaining
 * tests build very long inputs in loops to check the limits on nesting and on chain length.
 */
#include "internal/common/littlelang/parser/parser.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace orvo::common::littlelang::parser {
namespace {

// The printed program, or the parse error's text.
std::string parse(std::string_view src) {
  // Success and failure end up in one string, so a table row can hold either. The error table uses
  // this: its row with 9223372036854775807 expects a printed program, next to the row one higher
  // that is out of range.
  auto p = ParseProgram(src);
  if (!p) return p.error().Text();
  return p->String();
}

// The printer puts parentheses around each unary and binary node, so the expected text shows how
// operators were grouped: "1 - 2 - 3" must give "((1 - 2) - 3)". Some rows pin less obvious rules.
// An "else if" becomes an if nested in the else block, an empty else leaves no trace, and a
// function literal is not called by parentheses that follow it: "func(x) { return x }(1)" is two
// statements, the second printing as plain 1.
TEST(Parser, PrintedForms) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"", ""},
      {"// only a comment\n", ""},
      {"x = 1 y = 2", "x = 1\ny = 2"},
      {"a.b.c = 1", "a[\"b\"][\"c\"] = 1"},
      {"f(a, b,)", "f(a, b)"},
      {"f(x...)", "f(x...)"},
      {"func g(a, b...) {}", "func g(a, b...) {}"},
      {"func g(a) { return a }", "func g(a) {\n    return a\n}"},
      {"f = func(x) { print(x) }", "f = func(x) {\n    print(x)\n}"},
      {"if a {} else if b {} else {}", "if a {\n    \n} else {\n    if b {\n        \n    }\n}"},
      {"if a {} else if b {} else { c }",
       "if a {\n    \n} else {\n    if b {\n        \n    } else {\n        c\n    }\n}"},
      {"while x { x = 1 }", "while x {\n    x = 1\n}"},
      {"for i in [1, 2,] { print(i) }", "for i in [1, 2] {\n    print(i)\n}"},
      {"m = {\"a\": 1,}", "m = {\"a\": 1}"},
      {"a < b < c", "((a < b) < c)"},
      {"not a == b", "(not (a == b))"},
      {"not not x", "(not (not x))"},
      {"1 - 2 - 3", "((1 - 2) - 3)"},
      {"-a * b", "((-a) * b)"},
      {"-f(x)", "(-f(x))"},
      {"a or b and c", "(a or (b and c))"},
      {"x in y + 1", "(x in (y + 1))"},
      {"func(x) { return x }(1)", "func(x) {\n    return x\n}\n1"},
      {"s = \"a\\\"b\\n\"", "s = \"a\\\"b\\n\""},
      {"x = nil y = true z = false", "x = nil\ny = true\nz = false"},
      {"a[1][\"k\"]", "a[1][\"k\"]"},
  };
  // The source is streamed into the failure message, since the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(parse(c.src), c.want) << c.src;
}

// A position is mostly that of the token at which parsing could not go on: in "f(a..., b)" column
// 9 is the b, not the dots. At the end of input it is the column after the last character, so the
// eight characters of "func g(a" give 1:9. An unterminated string is reported at its opening
// quote, 2:5 in the two-line row.
TEST(Parser, ErrorsAndTheirPositions) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"1 = 2",
       "parse error at 1:3: expected name, subscript, or dot expression on left side of ="},
      {"f(a b)", "parse error at 1:5: expected , between arguments"},
      {"f(a..., b)", "parse error at 1:9: can only have ... after last argument"},
      {"func g(a..., b) {}", "parse error at 1:14: can only have ... after last parameter"},
      {"func g(a b) {}", "parse error at 1:10: expected , between parameters"},
      {"func g(a", "parse error at 1:9: expected ) and not EOF"},
      {"func g(a...", "parse error at 1:12: can only have ... after last parameter"},
      {"if x {} else y", "parse error at 1:14: expected { or if after else, not name"},
      {"x = (1", "parse error at 1:7: expected ) and not EOF"},
      {"}", "parse error at 1:1: expected expression, not }"},
      {"func f() { return }", "parse error at 1:19: expected expression, not }"},
      {"for 1 in x {}", "parse error at 1:5: expected name and not int"},
      {"[1 2]", "parse error at 1:4: expected , between list elements"},
      {"{\"a\" 1}", "parse error at 1:6: expected : and not int"},
      {"{\"a\": 1 \"b\": 2}", "parse error at 1:9: expected , between map items"},
      {"x = 1\ny = \"abc", "parse error at 2:5: didn't find end quote in string"},
      {"x = 9223372036854775808",
       "parse error at 1:5: integer literal 9223372036854775808 out of range"},
      {"x = 9223372036854775807", "x = 9223372036854775807"},
      {"a.1", "parse error at 1:3: expected name and not int"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.src), c.want) << c.src;
}

// Each opening is repeated 100000 times against a bound of 200, and nothing is closed. Such input
// would fail at its end anyway, so the expression forms also check the message, which proves that
// depth was the reason.
TEST(Parser, NestingIsBounded) {
  // Far deeper than any script needs, and shallow enough for any thread.
  for (std::string open : {"(", "[", "-", "not ", "f(", "{\"a\": "}) {
    std::string deep = "x = ";
    for (int i = 0; i < 100000; i++) deep += open;
    auto p = ParseProgram(deep);
    ASSERT_FALSE(p) << open;
    EXPECT_NE(p.error().Text().find("nested too deeply"), std::string::npos) << p.error().Text();
  }
  std::string blocks;
  for (int i = 0; i < 100000; i++) blocks += "if true {";
  EXPECT_FALSE(ParseProgram(blocks));
  // Fifty levels lie well under the bound, so ordinary nesting must still parse.
  std::string fine = "x = ";
  for (int i = 0; i < 50; i++) fine += "(";
  fine += "1";
  for (int i = 0; i < 50; i++) fine += ")";
  EXPECT_TRUE(ParseProgram(fine));
}

// A chain of one precedence level, or of postfix forms, is bounded; the
// error names the first link past the bound.
TEST(Parser, ChainsAreBounded) {
  // A head starts the source and its link is repeated up to the bound. The message has two
  // wordings, one for binary operators and one for postfix forms.
  struct Form {
    const char* head;
    const char* link;
    const char* want;
  } forms[] = {
      {"x = 1", " + 1", "chain of more than 1000 operators"},
      {"x = a", " and a", "chain of more than 1000 operators"},
      {"x = a", " or a", "chain of more than 1000 operators"},
      {"x = 1", " < 1", "chain of more than 1000 operators"},
      {"x = 2", " * 2", "chain of more than 1000 operators"},
      {"f", "()", "chain of more than 1000 calls, subscripts and dots"},
      {"l", "[0]", "chain of more than 1000 calls, subscripts and dots"},
      {"m", ".a", "chain of more than 1000 calls, subscripts and dots"},
      // Calls, subscripts and dots make one chain together.
      {"x(1)[0]", ".a(1)[0]", "chain of more than 1000 calls, subscripts and dots"},
  };
  // Each form is tried twice: with exactly kMaxChain links, which must parse, and with one more,
  // which must fail at that link.
  for (const auto& f : forms) {
    std::string src = f.head;
    std::string_view link = f.link;
    // Links per repetition: the last form has three.
    int per = link == ".a(1)[0]" ? 3 : 1;
    // The last head, "x(1)[0]", already holds two links, so its count starts at 2 and grows by
    // three: 2, 5, ... 998. Another full repetition would make 1001, so the loop stops there and
    // the two missing links are added by hand. The other forms start at 0 and reach 1000 in the
    // loop.
    int links = per == 3 ? 2 : 0;
    for (; links + per <= kMaxChain; links += per) src += link;
    if (per == 3) src += ".a(1)";  // links 999 and 1000
    EXPECT_TRUE(ParseProgram(src)) << f.head << f.link;
    std::string_view next = per == 3 ? "[0]" : link;
    // Offset of the extra link's first character that is not a blank, so for " + 1" it is the "+".
    // The source is one line of ASCII, hence the column is this offset plus one.
    size_t at = src.size() + next.find_first_not_of(' ');
    src += next;
    // With more text behind the extra link, an error placed at the end of the input would not
    // match the expected column.
    src += " y = 1";
    auto p = ParseProgram(src);
    ASSERT_FALSE(p) << f.head << f.link;
    EXPECT_EQ(p.error().Text(), fmt::format("parse error at 1:{}: {}", at + 1, f.want));
  }
  // Chains in separate parentheses or precedence levels are counted apart.
  std::string mixed = "x = (1";
  for (int i = 0; i < 999; i++) mixed += " + 1";
  mixed += ") * (1";
  for (int i = 0; i < 999; i++) mixed += " - 1";
  mixed += ")";
  // Each of the three long chains has 999 links, one below the bound, though together they are far
  // above it. The products "1 * 1" between the "==" signs are chains of one link each.
  for (int i = 0; i < 999; i++) mixed += " == 1 * 1";
  EXPECT_TRUE(ParseProgram(mixed));
}

// Positions do not show in the printed form, so the nodes are inspected directly.
TEST(Parser, NodePositions) {
  auto p = ParseProgram("x = 1\nif y { f(2) }\nfunc g() {}\nz.k = [1]");
  ASSERT_TRUE(p);
  const auto& b = *p->Statements;
  // Must hold before the indexing below; ASSERT leaves the test when it fails.
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0]->pos, (Position{1, 3}));  // the "="
  EXPECT_EQ(b[1]->pos, (Position{2, 1}));
  EXPECT_EQ(b[2]->pos, (Position{3, 1}));
  // The casts rely on the source above: the fourth statement is an assignment, and its dotted
  // target is stored as a Subscript.
  const auto& a = static_cast<const Assign&>(*b[3]);
  EXPECT_EQ(a.pos, (Position{4, 5}));
  const auto& sub = static_cast<const Subscript&>(*a.Target);
  EXPECT_EQ(sub.pos, (Position{4, 2}));              // the "."
  EXPECT_EQ(sub.Subscript_->pos, (Position{4, 3}));  // the name after it
  EXPECT_EQ(a.Value->pos, (Position{4, 7}));
}

}  // namespace
}  // namespace orvo::common::littlelang::parser
