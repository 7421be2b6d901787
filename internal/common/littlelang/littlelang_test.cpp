/*
 * Runs short scripts through RunScript and CheckScript and compares the printed text and the error
 * with exact expected strings. Most tests are tables of source and wanted result, fed to result(),
 * which joins output and error with a '|'. Depth tests repeat the same checks on the main thread
 * and on a thread with a small stack. The http tests talk to a Python server started for each
 * test, and time formatting is compared with what Python prints. The mail host and the address
 * policy are set through global functions, so tests that install their own also replace them
 * afterwards.
 */
#include "internal/common/littlelang/littlelang.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>

#include <functional>

#include <fmt/format.h>

#include "internal/common/littlelang/host_functions.h"
#include "internal/common/littlelang/interpreter/interpreter.h"
#include "internal/common/littlelang/parser/parser.h"
#include "tests/testsupport/python.h"

namespace orvo::common::littlelang {
namespace {

namespace ip = interpreter;

RunResult runScript(std::string_view src, const HostMap* ctx = nullptr) {
  // The domain given here is the one that later shows up in the calendar sender of the mail test.
  return RunScript(common::Context::Background(), "example.test", src, ctx, "EVENT_CONTEXT");
}

// "output" or "output|error".
std::string result(std::string_view src) {
  RunResult r = runScript(src);
  // A '|' appears only when there is an error, so an expected string without one also demands that
  // the run succeeded.
  return r.Err ? r.Output + "|" + r.Err.Text() : r.Output;
}

TEST(RunScript, OutputExitCodesAndErrors) {
  // The cases fix some less obvious rules. exit does not stop the script, it only records a code:
  // the print after exit(3) still runs, a later exit(0) clears the failure, and a name error takes
  // the place of the code. Errors of an operator point at the operator, so in the "before" case
  // the column is 19, where the + stands, not 17, where the expression starts.
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"print(1) print(2)", "1\n2"},
      {"print(\"  \") print()", ""},
      {"print(\"  a \")", "a"},
      {"print(1) exit(3) print(2)", "1\n2|exit code 3"},
      {"exit(3) exit(0)", ""},
      {"exit(3) x", "|name error at 1:9: name \"x\" not found"},
      {"print(\"before\") 1 + nil",
       "before|type error at 1:19: + requires two ints, strs, lists, or maps"},
      {"x = ", "|parse error at 1:5: expected expression, not EOF"},
      {"print(read())", ""},
      {"print(type(json2map), type(http), type(print))", "func func func"},
  };
  for (const auto& c : cases) EXPECT_EQ(result(c.src), c.want) << c.src;
  EXPECT_FALSE(runScript("x = ").Context.has_value());
}

TEST(RunScript, FilesAreNotReadable) {
  for (const char* path : {"/etc/passwd", "/nonexistent", ""}) {
    std::string r = result(fmt::format("read(\"{}\")", path));
    // Only the beginning is compared, as the rest of the message is not fixed here. The leading
    // '|' also proves that nothing was printed.
    EXPECT_TRUE(r.starts_with("|runtime error at 1:1: read() error: ")) << r;
  }
}

TEST(RunScript, TheContextGoesInConvertedAndComesBack) {
  // Doubles lose their fraction toward zero on the way in: 1.9 becomes 1 and -2.5 becomes -2, also
  // inside lists, where 1.0 becomes 1.
  HostMap in{
      {"f", HostValue{1.9}},
      {"g", HostValue{-2.5}},
      {"b", HostValue{true}},
      {"s", HostValue{std::string("x")}},
      {"l", HostValue{HostList{HostValue{1.0}, HostValue{std::string("a")}}}},
      {"m", HostValue{HostMap{{"k", HostValue{int64_t{7}}}}}},
      {"n", HostValue{ip::Nil{}}},
  };
  // Writes through both a subscript and a dot, once for a new key and once for an existing one, to
  // see that both forms reach the returned context.
  RunResult r = runScript(
      "print(EVENT_CONTEXT.f, EVENT_CONTEXT.g, EVENT_CONTEXT.b, EVENT_CONTEXT.l, EVENT_CONTEXT.m, "
      "EVENT_CONTEXT.n) "
      "EVENT_CONTEXT[\"k\"] = 1 EVENT_CONTEXT.s = EVENT_CONTEXT.s + \"y\"",
      &in);
  EXPECT_EQ(r.Err, nullptr) << r.Err.Text();
  EXPECT_EQ(r.Output, "1 -2 true [1, \"a\"] {\"k\": 7} nil");
  // A fatal check, because the lines below dereference the optional.
  ASSERT_TRUE(r.Context);
  EXPECT_EQ(std::get<int64_t>(r.Context->at("k")), 1);
  EXPECT_EQ(std::get<std::string>(r.Context->at("s")), "xy");
  // The converted int comes back, not the 1.9 that was put in.
  EXPECT_EQ(std::get<int64_t>(r.Context->at("f")), 1);

  // Rebinding the name does not replace the context; the old entries stay.
  RunResult rebound = runScript("EVENT_CONTEXT = {\"k\": 1}", &in);
  ASSERT_TRUE(rebound.Context);
  // The new map had a "k" of its own; its absence shows that the returned context is still the map
  // the run started with.
  EXPECT_FALSE(rebound.Context->contains("k"));
  EXPECT_EQ(std::get<std::string>(rebound.Context->at("s")), "x");

  // A failed run still returns what it changed up to the error.
  RunResult failed = runScript("EVENT_CONTEXT.step = 2 print(\"half\") boom()", &in);
  // boom is not defined, so the run ends there, after the assignment and the print have taken
  // effect.
  EXPECT_NE(failed.Err, nullptr);
  EXPECT_EQ(failed.Output, "half");
  ASSERT_TRUE(failed.Context);
  EXPECT_EQ(std::get<int64_t>(failed.Context->at("step")), 2);

  // Script values kept from an earlier run come in unchanged and are changed
  // in place.
  auto kept = std::get<ip::ListPtr>(r.Context->at("l"));
  HostMap again{{"l", HostValue{Value(kept)}}};
  RunResult second = runScript("append(EVENT_CONTEXT.l, 3)", &again);
  EXPECT_EQ(second.Err, nullptr);
  // Two elements from the first run and the appended 3. The test's own pointer sees the change, so
  // the list was shared with the script and not copied.
  EXPECT_EQ(kept->Items.size(), 3u);
}

TEST(CheckScript, SourceLineCaretAndError) {
  EXPECT_EQ(CheckScript("x = 1"), nullptr);
  // The caret is preceded by column - 1 dashes, plus 3 for each counted tab, because a tab is
  // shown as four spaces. For "\tx = " the error is at column 6 with one tab before it: 5 + 3 = 8
  // dashes. In the "ппп" case the column is 7, but the first 6 bytes end inside the Cyrillic
  // letters, so the tab is not counted and 6 dashes remain.
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"x = ", "x = \n----^\nparse error at 1:5: expected expression, not EOF"},
      {"\tx = ", "    x = \n--------^\nparse error at 1:6: expected expression, not EOF"},
      {"a = 1\nb = (", "b = (\n-----^\nparse error at 2:6: expected expression, not EOF"},
      {"a = 1\nb = (\n", "\n^\nparse error at 3:1: expected expression, not EOF"},
      // Tabs count among the first column-1 bytes, while the dashes follow
      // the column, which counts characters.
      {"\t\"п\"\t)", "    \"п\"    )\n--------^\nparse error at 1:6: expected expression, not )"},
      {"x = \"п\"\t)", "x = \"п\"    )\n--------^\nparse error at 1:9: expected expression, not )"},
      {"\"ппп\"\t}", "\"ппп\"    }\n------^\nparse error at 1:7: expected expression, not }"},
      {"x = 1\r\ny = )\r\n", "y = )\r\n----^\nparse error at 2:5: expected expression, not )"},
  };
  for (const auto& c : cases) {
    orvo::Error e = CheckScript(c.src);
    // Fatal, so that Text() is not called on an absent error.
    ASSERT_NE(e, nullptr) << c.src;
    EXPECT_EQ(e.Text(), c.want) << c.src;
  }
}

// Runs f on a thread of its own with a stack of the given size.
void onStack(size_t bytes, std::function<void()> f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  // A lambda without captures converts to the plain function pointer pthread_create takes; the
  // function to run travels through the void pointer instead.
  auto body = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, body, &f), 0);
  // The thread uses f by address, so this function must not return before the thread has ended.
  // Joining also lets callers change captured variables between runs without a lock.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

std::string chain(std::string_view head, std::string_view link, int links) {
  std::string s(head);
  // The chains reach half a million links; reserving the full length up front avoids repeated
  // regrowth.
  s.reserve(head.size() + link.size() * static_cast<size_t>(links));
  for (int i = 0; i < links; i++) s += link;
  return s;
}

// The start of a long text, for failure messages.
std::string head(const std::string& s) { return s.substr(0, 80); }

// As deep a tree as the parser takes: 199 parentheses, each around a chain of
// 999 additions.
std::string deepestTree() {
  std::string s = "x = " + std::string(199, '(') + "1";
  // Each pass adds 999 additions and closes one parenthesis, so the result of one level is the
  // left operand of the next: 199 * 999 = 198801 additions nested on the left.
  for (int i = 0; i < 199; i++) s += chain("", " + 1", 999) + ")";
  return s;
}

// A chain far past the bound is refused when the script is checked and when
// it is run; a tree as deep as the parser allows is freed without recursion
// and its evaluation ends with an error before the thread's stack does: on a
// small thread stack and on the main thread alike.
TEST(RunScript, LongChainsAndDeepTreesEndWithAnError) {
  // Far above the bound of 1000, so that a parser which first built the whole chain and measured
  // it later would be exposed.
  const int n = 500'000;
  const std::string ops = "chain of more than 1000 operators";
  const std::string postfix = "chain of more than 1000 calls, subscripts and dots";
  struct Case {
    std::string src;
    std::string want;
  } refused[] = {
      {chain("x = 1", " + 1", n), ops},  {chain("x = a", " and a", n), ops},
      {chain("x = a", " or a", n), ops}, {chain("f", "()", n), postfix},
      {chain("l", "[0]", n), postfix},   {chain("m", ".a", n), postfix},
  };
  const std::string deep = deepestTree();
  // Within the parser's bounds, but a hundred calls deep, each nested a
  // thousand levels.
  const std::string deepCalls = "func f(n) { if n == 0 { return 0 } return f(n - 1)" +
                                chain("", " + 1", 999) + " } print(f(99))";
  // Captured by reference: check reads the current value on each of its two runs.
  bool mainThread = true;
  auto check = [&] {
    for (const auto& c : refused) {
      orvo::Error err = CheckScript(c.src);
      ASSERT_TRUE(err) << head(c.src);
      // CheckScript puts the source line and the caret line before the message, hence a search
      // here, while RunScript's text starts with the message itself.
      EXPECT_NE(err.Text().find("parse error at 1:"), std::string::npos) << head(c.src);
      EXPECT_TRUE(err.Text().ends_with(c.want)) << head(c.src);
      RunResult r = runScript(c.src);
      ASSERT_TRUE(r.Err) << head(c.src);
      EXPECT_TRUE(r.Err.Text().starts_with("parse error at 1:")) << head(c.src);
      EXPECT_TRUE(r.Err.Text().ends_with(c.want)) << head(c.src);
    }
    for (const auto& src : {deep, deepCalls}) {
      RunResult r = runScript(src);
      ASSERT_TRUE(r.Err) << head(src);
      std::string e = r.Err.Text();
      // On a small stack under a sanitizer the parser may stop first.
      if (!mainThread && e.starts_with("parse error at ")) {
        EXPECT_TRUE(e.ends_with("expressions or blocks nested too deeply")) << e;
        continue;
      }
      // The script parses, so the error above came from evaluation and not from the parser.
      EXPECT_FALSE(CheckScript(src));
      EXPECT_TRUE(e.starts_with("runtime error at ")) << e;
      EXPECT_TRUE(e.ends_with("stack limit of the script exceeded")) << e;
    }
  };
  check();
  // Has to be set before the second run, which accepts a parser error as well. The first run has
  // finished by now and the next thread is not yet started.
  mainThread = false;
  onStack(1 << 20, check);
}

// A small thread stack, on which nesting within the bounds still runs: 1 MiB
// in an optimized build. AddressSanitizer's red zones and unoptimized code
// make every frame several times larger; those builds get the default size.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVO_TEST_LARGE_FRAMES 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
// In a Clang build both blocks can apply. Defining the macro twice is allowed only while the two
// definitions are identical.
#define ORVO_TEST_LARGE_FRAMES 1
#endif
#ifdef ORVO_TEST_LARGE_FRAMES
constexpr size_t kSmallStack = 8 << 20;
#else
constexpr size_t kSmallStack = 1 << 20;
#endif

// Nesting within the bounds still runs on a small stack. (A literal's
// element is nested twice: in the literal and as an expression.)
TEST(RunScript, ChainsAndNestingWithinTheBoundsRun) {
  // 99 is close to the limit because each literal counts twice, giving 198 levels. The case below
  // takes off 98 of the lists and so prints the innermost one, [1].
  const std::string lists = std::string(99, '[') + "1" + std::string(99, ']');
  // Here all 99 maps are taken off by 99 dots, which leaves the plain 1.
  const std::string maps = chain("", "{\"a\": ", 99) + "1" + std::string(99, '}');
  // These cases sit at or just under the bounds, unlike those of the previous test: exactly 1000
  // operators or calls are still accepted, so 1 plus a thousand ones prints 1001. The recursive f
  // adds 1 for each n from 99 down to 1 and returns 0 at n == 0, hence 99.
  struct Case {
    std::string src;
    std::string want;
  } cases[] = {
      {"print(" + chain("1", " + 1", 1000) + ")", "1001"},
      {"print(" + chain("true", " and true", 1000) + ")", "true"},
      {"func f() { return f } print(" + chain("f", "()", 1000) + ")", "<func f>"},
      {"l = " + lists + " print(" + chain("l", "[0]", 98) + ")", "[1]"},
      {"m = " + maps + " print(" + chain("m", ".a", 99) + ")", "1"},
      {"func f(n) { if n == 0 { return 0 } return 1 + f(n - 1) } print(f(99))", "99"},
      {"print(" + std::string(198, '(') + "2" + std::string(198, ')') + ")", "2"},
  };
  auto check = [&] {
    for (const auto& c : cases) EXPECT_EQ(result(c.src), c.want) << head(c.src);
  };
  check();
  onStack(kSmallStack, check);
}

TEST(HostFunctions, JSONAndForms) {
  // Numbers with a fraction or an exponent read as 0, and those past 64 bits stop at the limits. A
  // top-level null gives an empty container of the wanted kind, while null inside a list is
  // refused. In the query string the pairs come out in key order, a before b, whatever order the
  // script wrote them in.
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"print(json2map(\"{\\\"a\\\": 1.5, \\\"b\\\": 2, \\\"c\\\": \\\"x\\\", \\\"d\\\": [1, "
       "{\\\"e\\\": -3}], \\\"f\\\": 1e3}\"))",
       "{\"a\": 0, \"b\": 2, \"c\": \"x\", \"d\": [1, {\"e\": -3}], \"f\": 0}"},
      {"print(json2map(\"{\\\"big\\\": 99999999999999999999, \\\"small\\\": "
       "-99999999999999999999}\"))",
       "{\"big\": 9223372036854775807, \"small\": -9223372036854775808}"},
      {"print(json2map(\"null\"), json2list(\"null\"))", "{} []"},
      {"print(json2list(\"[1, [2], {}]\"))", "[1, [2], {}]"},
      {"print(json2map(\"{\\\"a\\\": 1} trailing junk\"))", "{\"a\": 1}"},
      {"json2map(\"{\\\"a\\\": true}\")", "|type error at 1:1: unknown json type: bool"},
      {"json2list(\"[null]\")", "|type error at 1:1: unknown json type: <nil>"},
      {"json2map(\"[1]\")", "|type error at 1:1: json: cannot decode an array into a map"},
      {"json2list(\"{}\")", "|type error at 1:1: json: cannot decode an object into a list"},
      {"json2map(1)", "|type error at 1:1: json must be a str"},
      {"json2map(\"a\", \"b\")", "|type error at 1:1: json2map() requires 1 arg, got 2"},
      {"print(map2query({\"b\": \"x y\", \"a\": \"&\", \"c\": \"ü~-._\"}))",
       "a=%26&b=x+y&c=%C3%BC~-._"},
      {"map2query([])", "|type error at 1:1: input must be a map"},
      {"map2query({\"a\": 1})", "|type error at 1:1: form item value must be a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(result(c.src), c.want) << c.src;
  std::string bad = result("json2map(\"{\")");
  // The rest of this message is the JSON library's own wording, so only the kind and the position
  // are compared.
  EXPECT_TRUE(bad.starts_with("|type error at 1:1: ")) << bad;
  // Far deeper than the 64 levels decode permits; the parse has to end with an ordinary error
  // instead of exhausting the stack.
  std::string deep = "json2list(\"" + std::string(100000, '[') + "\")";
  EXPECT_TRUE(result(deep).starts_with("|type error at 1:1: ")) << result(deep).substr(0, 200);
}

TEST(HostFunctions, FormatUnixTsMatchesPython) {
  // Layouts and the strftime rendering Python gives of the same instants.
  struct Layout {
    // The layout handed to format_unix_ts, in the reference-time notation of Go.
    const char* go;
    // Parts that strftime pads differently are put together by hand: int() drops the leading zero
    // of %I, and :2d and :3d give the space padding of _2 and __2. The instants are whole seconds,
    // so .999 yields nothing and two spaces meet in the last layout.
    const char* py;  // a Python expression over d, a zone-aware datetime
  } layouts[] = {
      {"2006-01-02 15:04:05", "d.strftime('%Y-%m-%d %H:%M:%S')"},
      {"Mon Jan _2 3:04PM MST 06",
       "d.strftime('%a %b ') + f'{d.day:2d} {int(d.strftime(\"%I\"))}:' + d.strftime('%M%p %Z "
       "%y')"},
      {"Monday, January 2 -07:00 -0700 Z07:00 002 __2 pm",
       "d.strftime('%A, %B ') + str(d.day) + ' ' + iso(d, True) + ' ' + iso(d, False) + ' ' + ('Z' "
       "if d.utcoffset().total_seconds() == 0 else iso(d, True)) + ' ' + d.strftime('%j') + ' ' + "
       "f'{int(d.strftime(\"%j\")):3d}' + ' ' + d.strftime('%p').lower()"},
      {"1/2 4:5 .000 .999 ,00", "f'{d.month}/{d.day} {d.minute}:{d.second} .000  ,00'"},
  };
  struct Instant {
    // The two New York instants are one second apart on either side of a change to daylight time:
    // 01:59:59 EST is followed by 03:00:00 EDT. The negative value lies a year before the epoch,
    // and the empty zone is expected to mean UTC.
    int64_t ts;
    const char* zone;
  } instants[] = {
      {0, "UTC"},
      {1700000000, ""},
      {1700000000, "Europe/Moscow"},
      {1269730799, "Europe/Moscow"},  // 2010-03-28 01:59:59 UTC: MSD starts
      {1710053999, "America/New_York"},
      {1710054000, "America/New_York"},
      {1704067200, "Local"},
      {-86400 * 365, "America/New_York"},
  };
  std::string py =
      "import datetime, zoneinfo\n"
      "def iso(d, colon):\n"
      "    s = int(d.utcoffset().total_seconds()); sign = '-' if s < 0 else '+'; s = abs(s)\n"
      "    return f'{sign}{s // 3600:02d}' + (':' if colon else '') + f'{s % 3600 // 60:02d}'\n"
      "def zone(z):\n"
      "    if z in ('', 'UTC'): return datetime.timezone.utc\n"
      "    if z == 'Local': return None\n"
      "    return zoneinfo.ZoneInfo(z)\n";
  std::vector<std::string> want;
  for (const auto& in : instants) {
    for (const auto& l : layouts) {
      // For "Local" the zone is None and fromtimestamp returns a datetime without a zone;
      // astimezone then attaches the machine's own, which %Z and utcoffset need.
      py += fmt::format(
          "d = datetime.datetime.fromtimestamp({}, zone('{}'))\n"
          "d = d if d.tzinfo else d.astimezone()\n"
          "print({})\n",
          in.ts, in.zone, l.py);
    }
  }
  // All combinations go into one program, so Python is started once rather than for each of the 32
  // lines.
  std::string got = testsupport::RunPython(py);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < got.size(); i++)
    if (got[i] == '\n') {
      // A line is kept when its line feed is reached; print ends each line with one, so no last
      // piece is lost.
      lines.push_back(got.substr(start, i - start));
      start = i + 1;
    }
  // Lines are matched by position alone, so these loops must nest in the same order as those that
  // wrote the program.
  size_t k = 0;
  for (const auto& in : instants) {
    for (const auto& l : layouts) {
      // Stops the test if Python printed fewer lines than expected, before lines[k] reads past the
      // end.
      ASSERT_LT(k, lines.size());
      EXPECT_EQ(
          result(fmt::format("print(format_unix_ts({}, \"{}\", \"{}\"))", in.ts, l.go, in.zone)),
          lines[k])
          << in.ts << " " << in.zone << " " << l.go;
      k++;
    }
  }
}

TEST(HostFunctions, FormatUnixTsArguments) {
  // The second case covers lookalikes in a layout: "_2006" is an underscore and a year, not a
  // padded day "_2"; "-07" is a zone offset even behind a year, so it gives +00; and "Jane" stays
  // as it is, because "Jan" followed by a lower-case letter is no month. A path in place of a zone
  // name gets the same answer as an unknown zone.
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"print(format_unix_ts(0, \"2006\", \"UTC\"))", "1970"},
      {"print(format_unix_ts(0, \"_2006 2006-07 Jane\", \"UTC\"))", "_1970 1970+00 Jane"},
      {"format_unix_ts(0, \"2006\", \"Mars/Olympus\")",
       "|type error at 1:1: timezone must be a valid timezone"},
      {"format_unix_ts(0, \"2006\", \"../../etc/passwd\")",
       "|type error at 1:1: timezone must be a valid timezone"},
      {"format_unix_ts(\"0\", \"2006\", \"UTC\")", "|type error at 1:1: unixTime must be a int"},
      {"format_unix_ts(0, 1, \"UTC\")", "|type error at 1:1: format must be a str"},
      {"format_unix_ts(0, \"2006\", nil)", "|type error at 1:1: timezone must be a str"},
  };
  for (const auto& c : cases) EXPECT_EQ(result(c.src), c.want) << c.src;
}

// A small HTTP server for the http function; it prints its port first.
constexpr const char* kServer = R"(
import http.server, json, sys, time
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def answer(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers: self.send_header(k, v)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def handle_any(self):
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n).decode()
        if self.path.startswith('/status/'):
            return self.answer(int(self.path[8:]), b'status body')
        if self.path == '/redirect':
            return self.answer(302, b'', [('Location', '/echo')])
        if self.path.startswith('/redirect-to/'):
            return self.answer(302, b'', [('Location', 'http://' + self.path[13:] + '/echo')])
        if self.path == '/slow':
            time.sleep(3600)
        if self.path == '/big':
            return self.answer(200, b'x' * (9 << 20))
        out = {'method': self.command, 'path': self.path, 'body': body,
               'host': self.headers.get('Host'), 'x_custom_key': self.headers.get('X-Custom-Key'),
               'raw_names': [k for k in self.headers.keys() if k.lower().startswith('x-')]}
        self.answer(200, json.dumps({k: v for k, v in out.items() if v is not None}).encode())
    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any
class S(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address): pass  # clients that hang up early
s = S(('127.0.0.1', 0), H)
s.daemon_threads = True
print(s.server_address[1], flush=True)
s.serve_forever()
)";

// Starts a new server for each test, as gtest builds a fresh fixture every time, and installs an
// address policy that lets http reach it. Without that policy the default one would refuse the
// loopback address.
class HTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testsupport::PythonProcess>(kServer);
    // The server prints its port only once its socket is listening, so reading this line also
    // waits until requests can be answered.
    port_ = std::stoi(server_->ReadLine());
    // A plain copy for the lambda, which is stored outside the fixture and so should not depend on
    // this.
    int allowed = port_;
    // Only the test's own server on loopback; everything else the default
    // policy decides.
    SetAddressPolicyForTest([allowed](const sockaddr* a, socklen_t len) {
      // The family is tested first because the cast to sockaddr_in is valid only for an IPv4
      // address.
      if (a->sa_family == AF_INET &&
          ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port) == allowed)
        return true;
      return DefaultAddressPolicy(a, len);
    });
  }
  // The policy is not tied to a single run, so it would otherwise remain in force for tests that
  // follow.
  void TearDown() override { SetAddressPolicyForTest(nullptr); }
  std::string url(std::string_view path) {
    // A numeric address, so no name lookup takes part in the exchange.
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  std::unique_ptr<testsupport::PythonProcess> server_;
  int port_ = 0;
};

TEST_F(HTTPTest, ExchangesAndTheirResults) {
  // http returns a list of status, body and error text. A 404 or 500 is a normal answer with its
  // body and an empty error, while a request that cannot be made gives status 0 and a text in
  // r[2]. Arguments of the wrong type end the script instead.
  struct Case {
    // Sources that need the port go through fmt::format, so braces of the script are doubled
    // there. The "GE T" case passes 5 as headers and still gets a result list, which shows that
    // the method is checked before the headers.
    std::string src;
    // The first case shows what happens to header names: "x-custom-KEY" arrives as "X-Custom-Key",
    // and "HoSt" replaces the Host header instead of adding a second one.
    std::string want;
  } cases[] = {
      {fmt::format("r = http(\"POST\", \"{}\", {{\"x-custom-KEY\": \"v\", \"HoSt\": "
                   "\"booking.example\"}}, \"data\", 5) "
                   "m = json2map(r[1]) print(r[0], m.method, m.body, m.host, m.x_custom_key, "
                   "m.raw_names, r[2])",
                   url("/echo")),
       "200 POST data booking.example v [\"X-Custom-Key\"]"},
      {fmt::format("for m in [\"GET\", \"PUT\", \"DELETE\", \"PATCH\"] {{ print(json2map(http(m, "
                   "\"{}\", nil, nil, 5)[1]).method) }}",
                   url("/echo")),
       "GET\nPUT\nDELETE\nPATCH"},
      {fmt::format("print(json2map(http(\"GET\", \"{}\", nil, \"q\", 5)[1]).body)", url("/echo")),
       "q"},
      {fmt::format("r = http(\"GET\", \"{}\", nil, nil, 5) print(r[0], r[1], r[2])",
                   url("/status/404")),
       "404 status body"},
      {fmt::format("r = http(\"GET\", \"{}\", nil, nil, 5) print(r[0], r[1], r[2])",
                   url("/status/500")),
       "500 status body"},
      {fmt::format("r = http(\"GET\", \"{}\", nil, nil, 0) print(r[0], json2map(r[1]).path)",
                   url("/redirect")),
       "200 /echo"},
      {"r = http(\"GET\", \"http://[::1\", nil, nil, 5) print(r[0], r[1] == \"\", r[2] != \"\")",
       "0 true true"},
      {"r = http(\"GE T\", \"http://example.test/\", 5, nil, 5) print(r[0], r[2] != \"\")",
       "0 true"},
      {"http(\"GET\", \"http://example.test/\", 5, nil, 5)",
       "|type error at 1:1: headers must be a map"},
      {"http(\"GET\", \"http://example.test/\", {\"a\": 1}, nil, 5)",
       "|type error at 1:1: headers value must be a string"},
      {"http(\"GET\", \"http://example.test/\", nil, 1, 5)",
       "|type error at 1:1: body must be a str or nil"},
      {"http(\"GET\", \"http://example.test/\", nil, nil, \"5\")",
       "|type error at 1:1: timeout must be a int"},
      {"http(1, \"u\", nil, nil, 5)", "|type error at 1:1: method must be a str"},
      {"http(\"GET\", 1, nil, nil, 5)", "|type error at 1:1: url must be a str"},
      {"http(\"GET\")", "|type error at 1:1: http() requires 5 args, got 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(result(c.src), c.want) << c.src;
}

TEST_F(HTTPTest, RefusedDestinationsAndBounds) {
  struct Case {
    std::string src;
    // Just a part of r[2], since the full text can vary: localhost, for one, may resolve to an
    // IPv4 or an IPv6 address.
    std::string wantInError;
  } cases[] = {
      // the server's own ports and metadata services stay out of reach
      {"r = http(\"GET\", \"http://127.0.0.1:1/\", nil, nil, 5)",
       "destination 127.0.0.1 is not allowed"},
      {"r = http(\"GET\", \"http://[::1]:1/\", nil, nil, 5)", "destination ::1 is not allowed"},
      {"r = http(\"GET\", \"http://169.254.169.254/latest/\", nil, nil, 5)",
       "destination 169.254.169.254 is not allowed"},
      {"r = http(\"GET\", \"http://0.0.0.0:1/\", nil, nil, 5)",
       "destination 0.0.0.0 is not allowed"},
      {"r = http(\"GET\", \"http://localhost:1/\", nil, nil, 5)", "is not allowed"},
      // also when a redirect points there
      {fmt::format("r = http(\"GET\", \"{}\", nil, nil, 5)", url("/redirect-to/127.0.0.1:1")),
       "destination 127.0.0.1 is not allowed"},
      // other schemes fail when sent
      {"r = http(\"GET\", \"file:///etc/passwd\", nil, nil, 5)", "file"},
      {"r = http(\"GET\", \"gopher://example.test/\", nil, nil, 5)", "gopher"},
      {fmt::format("r = http(\"GET\", \"{}\", nil, nil, 1)", url("/slow")), "timed out"},
      {fmt::format("r = http(\"GET\", \"{}\", nil, nil, 5)", url("/big")),
       "response body larger than"},
  };
  for (const auto& c : cases) {
    // Each source leaves its result in r; the added prints show first whether the body is empty
    // and then the error text. The /big answer has 9 MiB against a bound of 8, and even there no
    // partial body is handed over.
    RunResult r = runScript(c.src + " print(r[1] == \"\") print(r[2])");
    // A refused or failed request is reported in r[2] and does not end the script.
    EXPECT_EQ(r.Err, nullptr) << c.src;
    EXPECT_TRUE(r.Output.starts_with("true\n")) << c.src << " -> " << r.Output;
    EXPECT_NE(r.Output.find(c.wantInError), std::string::npos) << c.src << " -> " << r.Output;
  }
}

TEST(HostFunctions, MailBuildsTheMessageForTheCalendarSender) {
  struct Sent {
    std::string domain, sender, message;
    std::set<std::string> rcpts;
  };
  // Filled by the SendMessage below, which holds it by reference; the host is replaced by an empty
  // one before this test ends.
  std::vector<Sent> sent;
  SetMailHost(MailHost{[](std::string_view domain) -> orvo::Result<std::string> {
                         return "calendars@" + std::string(domain);
                       },
                       [&](const common::Context&, std::string_view domain, std::string_view sender,
                           std::string message, std::set<std::string> rcpts) -> orvo::Error {
                         sent.push_back({std::string(domain), std::string(sender),
                                         std::move(message), std::move(rcpts)});
                         return {};
                       }});
  // Without recipients mail succeeds and answers nil, but nothing is submitted.
  EXPECT_EQ(result("print(mail([], \"s\", \"m\"))"), "nil");
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(result("print(mail([\"a@example.test\", \"not an address\", \"B <b@example.test>\"], "
                   "\"Plain\", \"text\"))"),
            "nil");
  // Fatal, as the lines below index into the vector.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sender, "calendars@example.test");
  // The entry that is no address is dropped without an error, and the one with a display name is
  // reduced to its bare address.
  EXPECT_EQ(sent[0].rcpts, (std::set<std::string>{"a@example.test", "b@example.test"}));
  EXPECT_NE(sent[0].message.find("From: calendars@example.test\r\n"), std::string::npos)
      << sent[0].message;
  EXPECT_NE(sent[0].message.find("To: a@example.test,b@example.test\r\n"), std::string::npos)
      << sent[0].message;
  // Plain text goes out as a single part; the next message, whose text starts with an <HTML> tag
  // after some blanks, gets a multipart body.
  EXPECT_EQ(sent[0].message.find("multipart/alternative"), std::string::npos);

  EXPECT_EQ(
      result("mail([\"a@example.test\"], \"Html\", \"  <HTML><b>bold</b> &amp; text</HTML>\")"),
      "");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].message.find("multipart/alternative"), std::string::npos);

  // range(100) has more entries than a mail may have recipients, yet the answer is the type error:
  // the elements are examined before their number.
  struct Case {
    const char* src;
    const char* want;
  } errors[] = {
      {"mail(1, \"s\", \"m\")", "|type error at 1:1: rcpts must be a list"},
      {"mail([], 1, \"m\")", "|type error at 1:1: subject must be a str"},
      {"mail([], \"s\", 1)", "|type error at 1:1: message must be a str"},
      {"mail([1], \"s\", \"m\")", "|type error at 1:1: rcpt must be a str"},
      {"mail([])", "|type error at 1:1: mail() requires 3 args, got 1"},
      {"mail(range(100), \"s\", \"m\")", "|type error at 1:1: rcpt must be a str"},
  };
  for (const auto& c : errors) EXPECT_EQ(result(c.src), c.want) << c.src;
  // One recipient over the limit of 50. The addresses differ, so the count is 51 even if
  // duplicates were merged.
  std::string many =
      "l = [] for i in range(51) { append(l, \"u\" + str(i) + \"@example.test\") } mail(l, \"s\", "
      "\"m\")";
  EXPECT_EQ(result(many), "|runtime error at 1:73: mail() takes at most 50 recipients");
  // The first 20 calls go through and the 21st fails, at the column of the mail call inside the
  // loop.
  EXPECT_EQ(result("for i in range(21) { mail([\"a@example.test\"], \"s\", \"m\") }"),
            "|runtime error at 1:22: mail() may be called at most 20 times in a run");

  // Without a calendar sender nothing is sent and mail answers a value that
  // is not nil but cannot be printed.
  SetMailHost(MailHost{});
  // The loop above has sent mails of its own, so the count is compared with its present value and
  // not with a fixed number.
  size_t before = sent.size();
  EXPECT_EQ(result("r = mail([\"a@example.test\"], \"s\", \"m\") print(r == nil)"), "false");
  EXPECT_EQ(sent.size(), before);
  // The answer can be compared with nil, as above, but printing it ends the script with its
  // message. That message has no kind or position in front.
  std::string printed = result("print(mail([\"a@example.test\"], \"s\", \"m\"))");
  EXPECT_EQ(printed, "|the calendar sender of the domain is unknown");
}

TEST(HostFunctions, MailWithoutARunContextFails) {
  // RunScript always gives a context; a host that runs mail without one
  // gets the error before anything else is looked at.
  auto prog = parser::ParseProgram("mail([], \"s\", \"m\")");
  // Fatal, because *prog is used below.
  ASSERT_TRUE(prog);
  // Only mail and an output that discards its text are set up here; the run context that RunScript
  // supplies is left out.
  ip::Config c;
  c.Funcs["mail"] = std::make_shared<ip::BuiltinFunction>("mail", Mail);
  c.Stdout = [](std::string_view) {};
  auto [st, err] = ip::Execute(*prog, std::move(c));
  // With a context an empty recipient list gives nil, as the previous test shows, so this error
  // proves that the context is looked at first.
  EXPECT_EQ(err.Text(), "type error at 1:1: context is nil");
}

}  // namespace
}  // namespace orvo::common::littlelang
