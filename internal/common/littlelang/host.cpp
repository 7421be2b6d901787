/*
 * Runs a script for the host and turns a parse error into text that points at the column
 * concerned. RunScript parses first, converts the host's context into a script map, binds it to
 * the given variable name and executes with an output buffer, empty input and the host functions.
 * The script changes that same map object, so its items are read back as the resulting context
 * once the run is over. CheckScript only parses and executes nothing.
 */
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "internal/common/littlelang/host_functions.h"
#include "internal/common/littlelang/littlelang.h"
#include "internal/common/littlelang/parser/parser.h"
#include "internal/common/util/text.h"

namespace orvo::common::littlelang {

namespace ip = interpreter;

namespace {

// Host value to script value, as a run receives its context.
Value conv(ip::Interpreter* in, const HostValue& h) {
  // Lists and maps are rebuilt recursively as new script objects, so a script cannot alter the
  // host's own containers. A value that is already a script Value passes through unchanged, and a
  // list or map in it stays shared.
  struct V {
    Value operator()(ip::Nil) const { return ip::Nil{}; }
    Value operator()(bool b) const { return b; }
    Value operator()(int64_t i) const { return i; }
    Value operator()(double d) const {
      // Doubles reach the script as integers cut toward zero: 2.9 becomes 2 and -2.9 becomes -2.
      // NaN and values beyond the int64 range are caught first, because casting them is undefined
      // in C++.
      if (std::isnan(d)) return int64_t{0};
      if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
      if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(std::trunc(d));
    }
    Value operator()(const std::string& s) const { return s; }
    Value operator()(const HostList& l) const {
      auto out = std::make_shared<ip::ListValue>();
      for (const auto& x : l) out->Items.push_back(conv(nullptr, x));
      return out;
    }
    Value operator()(const HostMap& m) const {
      auto out = std::make_shared<ip::MapValue>();
      for (const auto& [k, x] : m) out->Items[k] = conv(nullptr, x);
      return out;
    }
    Value operator()(const Value& v) const { return v; }
  };
  (void)in;
  return std::visit(V{}, h.V);
}

// With no argument this returns the run's input, which RunScript makes empty. A str argument fails
// without the path being opened.
orvo::Result<Value> refusedRead(ip::Interpreter& in, ip::Position pos, std::vector<Value>& args) {
  if (args.size() > 1)
    return orvo::Fail(
        ip::TypeError(pos, fmt::format("read() requires 0 or 1 args, got {}", args.size())));
  if (args.size() == 1) {
    if (!std::holds_alternative<std::string>(args[0]))
      return orvo::Fail(ip::TypeError(pos, "read() argument must be a str"));
    return orvo::Fail(
        ip::RuntimeError(pos, "read() error: file access is not available to booking scripts"));
  }
  auto all = in.ReadStdin();
  if (!all) return orvo::Fail(all.error());
  return Value(std::move(*all));
}

// The table is built once, on first use, and RunScript copies only the map of pointers. The
// function objects are thus shared between runs, and state of a single run must not be kept in
// them.
const std::map<std::string, std::shared_ptr<ip::BuiltinFunction>>& hostFuncs() {
  static const auto t = [] {
    std::map<std::string, std::shared_ptr<ip::BuiltinFunction>> m;
    auto add = [&](const std::string& n, ip::BuiltinFn f) {
      m[n] = std::make_shared<ip::BuiltinFunction>(n, std::move(f));
    };
    add("http", HTTP);
    add("json2map", JSON2Map);
    add("json2list", JSON2List);
    add("map2query", Map2Query);
    add("format_unix_ts", FormatUnixTs);
    add("mail", Mail);
    add("read", refusedRead);
    return m;
  }();
  return t;
}

}  // namespace

RunResult RunScript(const common::Context& ctx, std::string_view domain, std::string_view script,
                    const HostMap* context, std::string_view varName) {
  RunResult res;
  auto prog = parser::ParseProgram(script);
  // A script that does not parse returns before Output and Context are filled; one that fails
  // while running still reports both.
  if (!prog) {
    res.Err = prog.error();
    return res;
  }
  auto m = std::make_shared<ip::MapValue>();
  if (context)
    for (const auto& [k, v] : *context) m->Items[k] = conv(nullptr, v);

  ip::Config cfg;
  cfg.Vars[std::string(varName)] = m;
  cfg.Funcs = hostFuncs();
  std::string out;
  // This callback and the exit callback hold references to locals, so they must not be called
  // after this function returns.
  cfg.Stdout = [&out](std::string_view s) { out += s; };
  cfg.Stdin = []() -> orvo::Result<std::string> { return std::string(); };
  int64_t exitCode = 0;
  cfg.Exit = [&exitCode](int64_t code) { exitCode = code; };
  cfg.Ctx = ctx;
  cfg.HasCtx = true;
  cfg.Domain = std::string(domain);

  auto [stats, err] = ip::Execute(*prog, std::move(cfg));
  (void)stats;
  // A nonzero exit code counts as an error, but an error from the run itself takes precedence.
  if (!err && exitCode != 0) err = orvo::NewError(fmt::format("exit code {}", exitCode));
  res.Err = err;
  res.Output = std::string(util::TrimSpace(out));
  res.Context.emplace();
  for (auto& [k, v] : m->Items) res.Context->emplace(k, v);
  return res;
}

orvo::Error CheckScript(std::string_view script) {
  auto prog = parser::ParseProgram(script);
  if (prog) return {};
  auto* pe = prog.error().Kind<parser::Error>();
  if (!pe) return prog.error();
  // The line named by the error; a carriage return stays with its line.
  std::string_view rest = script;
  for (int64_t l = 1; l < pe->Position_.Line; l++) {
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      rest = {};
      break;
    }
    rest.remove_prefix(nl + 1);
  }
  std::string_view line = rest.substr(0, rest.find('\n'));
  std::string shown;
  for (char c : line) {
    if (c == '\t')
      shown += "    ";
    else
      shown += c;
  }
  int64_t col = std::max<int64_t>(pe->Position_.Column, 1);
  size_t tabs = 0;
  for (size_t i = 0; i < line.size() && static_cast<int64_t>(i) < col - 1; i++)
    if (line[i] == '\t') tabs++;
  // A tab is shown as four spaces, so each tab before the column adds three dashes. For column 3
  // in a line that starts with one tab, the caret follows 2 + 3 = 5 dashes.
  std::string caret(static_cast<size_t>(col - 1) + 3 * tabs, '-');
  caret += '^';
  return orvo::NewError(shown + "\n" + caret + "\n" + pe->Text());
}

}  // namespace orvo::common::littlelang
