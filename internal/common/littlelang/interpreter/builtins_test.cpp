/*
 * Runs short scripts through the parser and Execute and compares a single string per script: what
 * it printed, followed by a bar and the error text if the run failed. One table-driven test covers
 * return values, argument checks and error positions of the built-in functions. A second test
 * needs a real file, so it writes one to the test temp directory, reads it from a script and
 * removes it again.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "internal/common/littlelang/interpreter/interpreter.h"
#include "internal/common/littlelang/parser/parser.h"

namespace orvo::common::littlelang::interpreter {
namespace {

// Folds a whole run into one comparable string. A parse failure returns its text with no bar in
// front, so it can't be mistaken for a run error. A run that fails after printing gives both
// parts, and one that fails before printing starts with the bar: sort(1) gives "|type error at
// 1:1: ...".
std::string result(std::string_view src) {
  auto p = parser::ParseProgram(src);
  if (!p) return p.error().Text();
  std::string out;
  Config c;
  c.Stdout = [&](std::string_view s) { out += s; };
  c.Stdin = []() -> orvo::Result<std::string> { return std::string("from stdin"); };
  // Must be set, since the interpreter's default exit function ends the process and would take the
  // test binary with it.
  c.Exit = [](int64_t) {};
  c.Args = {"one", "two"};
  auto [st, err] = Execute(*p, std::move(c));
  // Strips a single newline at the end, so the expected strings needn't carry the one print adds.
  // Newlines inside the output stay.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return err ? out + "|" + err.Text() : out;
}

// Positions in the expected errors are those of the called function's name: in "l = [2, 1]
// sort(...)" eleven characters come before sort, hence 1:12. Lengths count bytes, so the six
// Cyrillic letters of the first case give 12. Sorting with a key function keeps equal keys in
// their old order: with keys -2, -1, -2, -1 the items bb, a, cc, d come out as bb, cc, a, d.
TEST(Builtins, ResultsAndErrors) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"print(len(\"привет\"), rune(\"п\"), char(1087), char(-1) == char(55296), char(1114112))",
       "12 1087 п true �"},
      {"print()", ""},
      {"print(\"a\", 1, [1, \"b\"])", "a 1 [1, \"b\"]"},
      {"print(str(\"x\"), str([\"x\"]), str(nil), str({\"a\": [1]}))",
       "x [\"x\"] nil {\"a\": [1]}"},
      {"print(int(\"+5\"), int(\" 5\"), int(\"5.0\"), int(\"9223372036854775808\"), "
       "int(\"-9223372036854775808\"), int(7), int(\"\"), int(\"-\"))",
       "5 nil nil nil -9223372036854775808 7 nil nil"},
      {"int([])", "|type error at 1:1: int() requires an int or a str"},
      {"print(find(\"hello\", \"l\"), find([1, 2], 2), find([1], \"1\"), find(\"abc\", \"\"), "
       "find(\"abc\", \"z\"))",
       "2 1 -1 0 -1"},
      {"find(\"a\", 1)", "|type error at 1:1: find() on str requires second argument to be a str"},
      {"find(1, 1)", "|type error at 1:1: find() requires first argument to be a str or list"},
      {"print(slice(\"hello\", 1, 3), slice([1, 2, 3], 0, 0), slice([1, 2, 3], 1, 3))",
       "el [] [2, 3]"},
      {"slice(\"abc\", 2, 1)", "|value error at 1:1: slice() start or end out of bounds"},
      {"slice(\"abc\", 0, 4)", "|value error at 1:1: slice() start or end out of bounds"},
      {"slice(\"abc\", \"0\", 1)", "|type error at 1:1: slice() requires start and end to be ints"},
      {"slice(1, 0, 1)", "|type error at 1:1: slice() requires first argument to be a str or list"},
      {"print(range(0), range(3))", "[] [0, 1, 2]"},
      {"range(-1)", "|value error at 1:1: range() argument must not be negative"},
      {"range(\"3\")", "|type error at 1:1: range() requires an int"},
      {"print(join([], \",\"), join([\"a\", \"b\"], \", \"))", " a, b"},
      {"join([1], \",\")", "|type error at 1:1: join() requires all list elements to be strs"},
      {"join([\"a\"], 1)", "|type error at 1:1: join() requires separator to be a str"},
      {"join(1, 1)", "|type error at 1:1: join() requires separator to be a str"},
      {"join(1, \",\")", "|type error at 1:1: join() requires first argument to be a list"},
      {"append()", "|type error at 1:1: append() requires at least 1 arg, got 0"},
      {"append(1)", "|type error at 1:1: append() requires first argument to be list"},
      {"l = [1] append(l, 2, 3) print(l, append(l))", "[1, 2, 3] nil"},
      {"exit(1, 2)", "|type error at 1:1: exit() requires 0 or 1 args, got 2"},
      {"exit(\"x\")", "|type error at 1:1: exit() requires an int, not str"},
      {"l = [3, 1, 2] sort(l) print(l)", "[1, 2, 3]"},
      {"sort([2, \"a\"])",
       "|type error at 1:1: comparison requires two ints or two strs (or lists of ints or strs)"},
      {"l = [1] sort(l, 5) print(l)", "[1]"},
      {"sort([1, 2], 5)", "|type error at 1:1: sort() requires second argument to be a function"},
      {"sort(1)", "|type error at 1:1: sort() requires first argument to be a list"},
      {"sort()", "|type error at 1:1: sort() requires 1 or 2 args, got 0"},
      {"l = [\"bb\", \"a\", \"cc\"] sort(l, len) print(l)", "[\"a\", \"bb\", \"cc\"]"},
      {"l = [\"bb\", \"a\", \"cc\", \"d\"] sort(l, func(s) { return -len(s) }) print(l)",
       "[\"bb\", \"cc\", \"a\", \"d\"]"},
      {"l = [[2, 1], [1, 2], [1, 1]] sort(l) print(l)", "[[1, 1], [1, 2], [2, 1]]"},
      {"l = [2, 1] sort(l, func(x) { return nil })",
       "|type error at 1:12: comparison requires two ints or two strs (or lists of ints or strs)"},
      {"print(split(\"a b  c\"), split(\"\", \",\"), split(\"ab\", \"\"), split(\"a,,b\", \",\"), "
       "split(\"a,\", \",\"))",
       "[\"a\", \"b\", \"c\"] [\"\"] [\"a\", \"b\"] [\"a\", \"\", \"b\"] [\"a\", \"\"]"},
      {"print(split(\"  \\t\\n \"), split(\" x\xc2\xa0y \", nil))", "[] [\"x\", \"y\"]"},
      {"split(\"a\", 1)", "|type error at 1:1: split() requires separator to be a str or nil"},
      {"split(1)", "|type error at 1:1: split() requires first argument to be a str"},
      {"split(\"a\", \",\", 1)", "|type error at 1:1: split() requires 1 or 2 args, got 3"},
      {"print(type(print), type(nil), type(1), type(\"\"), type(true), type([]), type({}), "
       "type(func() {}))",
       "func nil int str bool list map func"},
      {"print(lower(\"ПРИВЕТ Ab\"), upper(\"strasse ü\"))", "привет ab STRASSE Ü"},
      {"lower(1)", "|type error at 1:1: lower() requires a str"},
      {"upper(1)", "|type error at 1:1: upper() requires a str"},
      {"rune(\"ab\")", "|value error at 1:1: rune() requires a 1-character str"},
      {"rune(\"\")", "|value error at 1:1: rune() requires a 1-character str"},
      {"rune(1)", "|type error at 1:1: rune() requires a str"},
      {"char(\"a\")", "|type error at 1:1: char() requires an int, not str"},
      {"len(1)", "|type error at 1:1: len() requires a str, list, or map"},
      {"len(\"a\", \"b\")", "|type error at 1:1: len() requires 1 arg, got 2"},
      {"args(1)", "|type error at 1:1: args() requires 0 args, got 1"},
      {"print(args(), len({\"a\": 1}))", "[\"one\", \"two\"] 1"},
      {"print(read())", "from stdin"},
      {"read(\"x\", \"y\")", "|type error at 1:1: read() requires 0 or 1 args, got 2"},
      {"read(1)", "|type error at 1:1: read() argument must be a str"},
      {"len = 5 print(len)", "5"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the script's
  // source is printed to show which one failed.
  for (const auto& c : cases) EXPECT_EQ(result(c.src), c.want) << c.src;
}

// Covers read() with a path, for a file that exists and for one that doesn't.
TEST(Builtins, ReadGivesAFileOrARuntimeError) {
  std::string path = ::testing::TempDir() + "/littlelang_read.txt";
  {
    // The inner block closes the stream, and so flushes it, before the script opens the file.
    // Binary mode keeps the newline a single byte on platforms that would translate it.
    std::ofstream f(path, std::ios::binary);
    f << "file\ncontent";
  }
  // The path is pasted into a script string literal unescaped, so it must hold no quote or
  // backslash.
  EXPECT_EQ(result("print(read(\"" + path + "\"))"), "file\ncontent");
  std::string missing = result("read(\"/nonexistent/file\")");
  // Only the fixed start of the message is checked, which leaves the reason after it free to vary.
  EXPECT_TRUE(missing.starts_with("|runtime error at 1:1: read() error: ")) << missing;
  std::remove(path.c_str());
}

}  // namespace
}  // namespace orvo::common::littlelang::interpreter
