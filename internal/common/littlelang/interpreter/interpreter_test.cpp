/*
 * Checks the language end to end: each script is parsed, executed with host hooks that capture its
 * output and exit codes, and judged by what it printed, its error text and its counters. The
 * helper run builds a new configuration for each script, so no names carry over from one case to
 * the next. For the large table, result folds the outcome into a single string; the other tests
 * use run directly and look at its separate fields.
 */
#include "internal/common/littlelang/interpreter/interpreter.h"

#include <gtest/gtest.h>

#include "internal/common/littlelang/parser/parser.h"

namespace orvo::common::littlelang::interpreter {
namespace {

// Output is gathered even when the run fails. The err text is empty on success and holds either
// the parser's or the run's error; if parsing fails, stats and exits keep their defaults.
struct Outcome {
  std::string out;
  std::string err;
  Stats stats;
  std::vector<int64_t> exits;
};

Outcome run(std::string_view src, Limits limits = {}, std::map<std::string, Value> vars = {},
            common::Context ctx = common::Context::Background()) {
  Outcome o;
  auto p = parser::ParseProgram(src);
  if (!p) {
    o.err = p.error().Text();
    return o;
  }
  Config c;
  c.Vars = std::move(vars);
  // The hooks hold references to o, so o must outlive the configuration, which is moved into
  // Execute and ends with that call.
  c.Stdout = [&](std::string_view s) { o.out += s; };
  c.Stdin = []() -> orvo::Result<std::string> { return std::string("input bytes"); };
  // Returning from the hook lets the script carry on after exit; with no hook set, the call would
  // end the test process itself.
  c.Exit = [&](int64_t code) { o.exits.push_back(code); };
  c.Args = {"a1", "a2"};
  // HasCtx keeps its default of false, so the cancellation test relies on Ctx alone.
  c.Ctx = ctx;
  c.Limits_ = limits;
  auto [st, err] = Execute(*p, std::move(c));
  o.stats = st;
  o.err = err ? err.Text() : "";
  return o;
}

// "output" for a run without error, "output|error" otherwise.
std::string result(std::string_view src) {
  Outcome o = run(src);
  // Drops a single newline, the one the last print wrote: print(1) print(2) becomes 1, a newline
  // and 2. A script that fails before printing gives a string that starts with the bar.
  if (!o.out.empty() && o.out.back() == '\n') o.out.pop_back();
  return o.err.empty() ? o.out : o.out + "|" + o.err;
}

// Positions are line and column, both counted from 1. A failing binary operator reports the
// operator itself, so 1 + "a" fails at 1:3, while a bad subscript reports the index expression, so
// x[1] after x = [1] and a space fails at 1:11. A wrong argument count reports the start of the
// call.
TEST(Interpreter, ValuesOperatorsAndErrors) {
  // Integer arithmetic wraps at 64 bits: the largest int plus 1 prints the smallest, and the
  // smallest divided by -1 prints itself. Division truncates toward zero and the remainder takes
  // the sign of the left side, so -7 / 2 is -3 and -7 % 2 is -1.
  struct Case {
    // The scope rows pin down that assignment in a function makes a local name: after n = 1, a
    // call that sets n = 2 leaves the outer n at 1. Lookup does reach outward, even to the caller,
    // which is why g finds the y that h assigned. A closure shares its scope rather than copying
    // it, so it sees n = 3 set after the function was made. A for loop walks a snapshot, so
    // appending to the list inside it adds two items and stops.
    const char* src;
    // Compared in full, so wording and position are both part of the contract. Condition errors
    // say string and <nil>, whereas other messages use the script's own names such as str.
    const char* want;
  } cases[] = {
      // names and scopes
      {"print(y)", "|name error at 1:7: name \"y\" not found"},
      {"func g() { return y } func h() { y = 5 return g() } print(h())", "5"},
      {"func mk() { n = 1 return func() { n = 2 return n } } f = mk() print(f()) print(f())",
       "2\n2"},
      {"func mk() { n = 1 g = func() { return n } n = 3 return g } print(mk()())", "3"},
      {"n = 1 func f() { n = 2 } f() print(n)", "1"},
      {"a = [1] b = a append(b, 2) print(a)", "[1, 2]"},
      {"for i in [1, 2] {} print(i)", "2"},
      {"if true { x = 1 } print(x)", "1"},
      // arithmetic
      {"print(9223372036854775807 + 1)", "-9223372036854775808"},
      {"print((-9223372036854775807 - 1) / -1)", "-9223372036854775808"},
      {"print((-9223372036854775807 - 1) % -1)", "0"},
      {"print(-(-9223372036854775807 - 1))", "-9223372036854775808"},
      {"print(9223372036854775807 * 2)", "-2"},
      {"print(7 / -2, -7 / 2, -7 % 2, 7 % -2)", "-3 -3 -1 1"},
      {"print(1 / 0)", "|value error at 1:9: can't divide by zero"},
      {"print(1 % 0)", "|value error at 1:9: can't divide by zero"},
      {"1 + \"a\"", "|type error at 1:3: + requires two ints, strs, lists, or maps"},
      {"1 - \"a\"", "|type error at 1:3: - requires two ints"},
      {"\"a\" / 1", "|type error at 1:5: / requires two ints"},
      {"nil % 1", "|type error at 1:5: % requires two ints"},
      {"\"a\" * \"b\"", "|type error at 1:5: * requires two ints or a str or list and an int"},
      // str, list, map operators
      {"print([1, 2] * 2, 2 * [1, 2], 3 * \"ab\", \"x\" * 0, [1] * 0)",
       "[1, 2, 1, 2] [1, 2, 1, 2] ababab  []"},
      {"[1] * -1", "|value error at 1:5: can't multiply list by a negative number"},
      {"-1 * [1]", "|value error at 1:4: can't multiply list by a negative number"},
      {"\"a\" * -1", "|value error at 1:5: can't multiply string by a negative number"},
      {"a = {\"a\": 1} b = {\"a\": 2, \"b\": 3} print(a + b, a, b)",
       "{\"a\": 2, \"b\": 3} {\"a\": 1} {\"a\": 2, \"b\": 3}"},
      {"print([1] + [2, 3], \"ab\" + \"cd\")", "[1, 2, 3] abcd"},
      // comparisons
      {"print([1, \"a\"] < [1, \"b\"], [1] < [1, 2], [1, 2] < [1, 2], \"ab\" < \"b\", 2 <= 2, 3 >= "
       "4, 1 > 0)",
       "true true false true true false true"},
      {"[1, 2] < [1, \"x\"]",
       "|type error at 1:8: comparison requires two ints or two strs (or lists of ints or strs)"},
      {"1 < \"a\"",
       "|type error at 1:3: comparison requires two ints or two strs (or lists of ints or strs)"},
      {"print(1 == \"1\", nil == nil, [] == [], {\"a\": nil} == {\"b\": nil}, [1, [2]] == [1, "
       "[2]], 1 != 2)",
       "false true true true true true"},
      {"print == print", "|type error at 1:7: can't compare built-in functions"},
      {"f = func() {} g = f print(f == g, f == func() {}, f == print)", "true false false"},
      // in
      {"print(\"b\" in \"abc\", \"k\" in {\"k\": 1}, 2 in [1, 2], [1] in [[1]], \"x\" in [])",
       "true true true true false"},
      {"1 in \"abc\"", "|type error at 1:3: in str requires str on left side"},
      {"1 in {}", "|type error at 1:3: in map requires str on left side"},
      {"1 in 2", "|type error at 1:3: in requires str, list, or map on right side"},
      // and, or, not, unary
      {"print(false and 1, true or 1)", "false true"},
      {"true and 1", "|type error at 1:6: and requires two bools"},
      {"1 or true", "|type error at 1:3: or requires two bools"},
      {"not 1", "|type error at 1:1: not requires a bool"},
      {"-\"a\"", "|type error at 1:1: unary - requires an int"},
      // conditions
      {"if 1 {}", "|type error at 1:4: if condition must be bool, got int"},
      {"while \"\" {}", "|type error at 1:7: while condition must be bool, got string"},
      {"while nil {}", "|type error at 1:7: while condition must be bool, got <nil>"},
      // iteration
      {"for c in \"aп\" { print(c) }", "a\nп"},
      {"for x in 5 {}", "|type error at 1:10: expected iterable (str, list, or map), got int"},
      {"for k in {\"b\": 1, \"a\": 2} { print(k) }", "a\nb"},
      {"l = [1, 2] for x in l { append(l, x) } print(l)", "[1, 2, 1, 2]"},
      // functions and calls
      {"return 1", "|runtime error at 1:1: can't return at top level"},
      {"func f() {} print(f())", "nil"},
      {"func f(a, b) {} f(1)", "|type error at 1:17: f() requires 2 args, got 1"},
      {"f = func(a) {} f(1, 2)", "|type error at 1:16: () requires 1 arg, got 2"},
      {"func f(a...) { return a } print(f(), f(1, 2), f([1, 2]...))", "[] [1, 2] [1, 2]"},
      {"func f(a, b...) { return b } print(f(1), f(1, 2, 3))", "[] [2, 3]"},
      {"func f(a, b...) {} f()", "|type error at 1:20: f() requires at least 1 arg, got 0"},
      {"f(1...)", "|name error at 1:1: name \"f\" not found"},
      {"print(1...)", "|type error at 1:7: expected iterable (str, list, or map), got int"},
      {"print(\"ab\"...)", "a b"},
      {"len = 1 len(\"a\")", "|type error at 1:9: can't call non-function type int"},
      {"func f() { return 1 } print(f, func() {}, print)", "<func f> <func> <builtin print>"},
      // subscripts
      {"m = {} m.x = 1 print(m)", "{\"x\": 1}"},
      {"print({\"b\": 1, \"a\": \"x\"})", "{\"a\": \"x\", \"b\": 1}"},
      {"print([1, \"a\", nil, true])", "[1, \"a\", nil, true]"},
      {"print([\"q\\\"\"], {\"k\\n\": [\"v\"]})", "[\"q\\\"\"] {\"k\\n\": [\"v\"]}"},
      {"x = [1] x[1] = 2", "|value error at 1:11: subscript 1 out of range"},
      {"x = [1] x[-1] = 2", "|value error at 1:11: subscript -1 out of range"},
      {"x = \"ab\" x[0] = \"c\"",
       "|type error at 1:12: can only assign to subscript of list or map"},
      {"x = [1] x[\"a\"] = 2", "|type error at 1:11: list subscript must be an int"},
      {"x = {} x[1] = 2", "|type error at 1:10: map subscript must be a str"},
      {"print(len(\"пa\"[0]), \"ab\"[1])", "1 b"},
      {"\"ab\"[2]", "|value error at 1:6: subscript 2 out of range"},
      {"\"ab\"[\"x\"]", "|type error at 1:6: str subscript must be an int"},
      {"m = {} m[\"k\"]", "|value error at 1:10: key not found: \"k\""},
      {"m = {} m.k", "|value error at 1:10: key not found: \"k\""},
      {"x = 1 x[0]", "|type error at 1:9: can only subscript str, list, or map"},
      {"{1: 2}", "|type error at 1:2: map key must be str, not int"},
      {"m = {\"a\": 1, \"a\": 2} print(m)", "{\"a\": 2}"},
      // output before an error stays
      {"print(1) print(2) x", "1\n2|name error at 1:19: name \"x\" not found"},
  };
  // A failed expectation does not stop the loop, so one run reports every broken row, each with
  // its source.
  for (const auto& c : cases) EXPECT_EQ(result(c.src), c.want) << c.src;
}

TEST(Interpreter, CountersAndExit) {
  // The two calls of f count as user calls; len and both exits make three built-in calls. The
  // second exit is reached only because the hook returns, and without an argument it passes 0.
  Outcome o = run("func f(x) { return x } f(1) f(2) len(\"a\") exit(3) exit()");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.stats.UserCalls, 2);
  EXPECT_EQ(o.stats.BuiltinCalls, 3);
  EXPECT_GT(o.stats.Ops, 10);
  EXPECT_EQ(o.exits, (std::vector<int64_t>{3, 0}));
  // A call refused by its argument check is not counted as a user call.
  Outcome r = run("func f(x) {} f()");
  EXPECT_EQ(r.stats.UserCalls, 0);
}

// Runaway scripts end with an error of their own instead of holding the
// thread, overflowing its stack or exhausting memory.
TEST(Interpreter, RunawayScriptsEndWithAnError) {
  struct Case {
    // With the default limits, doubling 8 bytes passes the text bound of 16,000,000 at the 21st
    // step (16,777,216), and doubling one item passes 1,000,000 at the 20th (1,048,576). The
    // 10,000,000-byte texts each fit, but 27 of them exceed the total of 268,435,456.
    const char* src;
    // A fragment of the message, without its position. A container that holds itself has its own
    // message, distinct from one that is merely nested past 500 levels.
    const char* want;
  } cases[] = {
      {"while true {}", "step limit of the script exceeded"},
      {"func f() { return f() } f()", "call depth limit of the script exceeded"},
      {"func f(n) { return [f(n + 1)] } f(0)", "call depth limit of the script exceeded"},
      {"x = \"a\" * 9223372036854775807", "text too large"},
      {"x = [1] * 9223372036854775807", "list too large"},
      {"x = range(1099511627776)", "list too large"},
      {"s = \"abcdefgh\" while true { s = s + s }", "text too large"},
      {"l = [0] while true { l = l + l }", "list too large"},
      {"a = [1] append(a, a) print(a)", "list or map contains itself"},
      {"m = {} m.m = m str(m)", "list or map contains itself"},
      {"a = [1] append(a, a) b = [1] append(b, b) a == b", "list or map contains itself"},
      {"a = [1] append(a, a) b = [1] append(b, b) a < b", "list or map contains itself"},
      {"a = [] for i in range(1000) { a = [a] } print(a)", "value nested too deeply"},
      {"while true { print(\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\") }",
       "output limit of the script exceeded"},
      {"l = [] for i in range(40) { append(l, \"x\" * 10000000) }",
       "memory limit of the script exceeded"},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.src);
    EXPECT_NE(o.err.find(c.want), std::string::npos) << c.src << " -> " << o.err;
    EXPECT_TRUE(o.err.starts_with("runtime error at ")) << c.src << " -> " << o.err;
  }
}

TEST(Interpreter, ACancelledContextEndsTheRun) {
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  // Cancelling before the run starts keeps the test free of timing and of a second thread.
  cancel();
  Outcome o = run("while true {}", {}, {}, ctx);
  EXPECT_NE(o.err.find("script run cancelled"), std::string::npos) << o.err;
  // So few steps show that the cancellation ended the loop, not the default bound of 10,000,000
  // steps.
  EXPECT_LT(o.stats.Ops, 2048);
}

TEST(Interpreter, DeepValuesAreReleasedWithoutRecursion) {
  // Half a million nested lists, dropped inside the run and at its end.
  Limits l;
  // Raised tenfold so that a million loop passes do not meet the step limit. The item limit can
  // stay, since range(500000) is under 1,000,000.
  l.MaxOps = 100'000'000;
  Outcome o = run(
      "a = [] for i in range(500000) { a = [a] } a = nil b = [] for i in range(500000) { b = [b] }",
      l);
  // Getting here is part of the check, as one destructor call per level could overflow the stack.
  // The script neither prints nor compares the lists, which would fail at the depth limit.
  EXPECT_EQ(o.err, "");
}

TEST(Interpreter, HostListsAreChangedInPlaceAndClosuresReleased) {
  auto l = std::make_shared<ListValue>();
  // The map holds a second reference to the same list, so what the script appends shows up through
  // l.
  std::map<std::string, Value> vars{{"L", l}};
  Outcome o = run("append(L, 1) func f() { return L } append(L, f)", {}, vars);
  EXPECT_EQ(o.err, "");
  // Must stop the test on failure, because the lines below index both items.
  ASSERT_EQ(l->Items.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(l->Items[0]), 1);
  // The function stays a value; the run's names it closed over are gone, so
  // nothing of the run is kept alive through it (LeakSanitizer checks this).
  auto& f = std::get<FuncPtr>(l->Items[1]);
  EXPECT_EQ(f->Name(), "<func f>");
  // The scope object survives with the function, but its names are cleared. Had it kept L, the
  // list, the function and the scope would hold each other in a cycle that reference counting
  // can't free.
  EXPECT_TRUE(static_cast<UserFunction*>(f.get())->Closure->Vars.empty());
}

}  // namespace
}  // namespace orvo::common::littlelang::interpreter
