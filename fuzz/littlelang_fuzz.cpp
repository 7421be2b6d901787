// Feeds arbitrary bytes through the booking-script language the way a saved
// script meets it: the tokenizer to its end, the parser, the printed form of
// what parses, and a run of it with the built-ins and the host functions
// that need no network or mail, under tight bounds so that every input ends
// quickly. Each input runs on a thread with a small stack, so that a descent
// that would outgrow the stack shows with short inputs (the printed form of
// the tree is made on libFuzzer's own thread). Crashes, sanitizer
// reports and broken invariants are findings.
#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/littlelang/host_functions.h"
#include "internal/common/littlelang/interpreter/interpreter.h"
#include "internal/common/littlelang/parser/parser.h"
#include "internal/common/littlelang/tokenizer/tokenizer.h"

namespace ll = orvo::common::littlelang;
namespace ip = ll::interpreter;
namespace tk = ll::tokenizer;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool before(tk::Position a, tk::Position b) {
  return a.Line < b.Line || (a.Line == b.Line && a.Column <= b.Column);
}

void tokens(std::string_view src) {
  tk::Tokenizer t(src);
  tk::Position last{1, 1};
  for (size_t n = 0;; n++) {
    // One token per byte at most, and the end token once the bytes are used.
    check(n <= src.size() + 1);
    tk::Lexeme l = t.Next();
    check(before(last, l.Pos));
    last = l.Pos;
    if (l.Tok == tk::Token::EOF_) {
      check(t.Next().Tok == tk::Token::EOF_);
      return;
    }
    if (l.Tok == tk::Token::ILLEGAL) {
      check(!l.Value.empty());
      // An invalid byte ends the input for good; other errors do not.
      if (l.Value.starts_with("invalid UTF-8 byte")) {
        tk::Lexeme again = t.Next();
        check(again.Tok == tk::Token::ILLEGAL && again.Value == l.Value && again.Pos == l.Pos);
        return;
      }
    }
  }
}

const std::map<std::string, std::shared_ptr<ip::BuiltinFunction>>& funcs() {
  static const auto m = [] {
    std::map<std::string, std::shared_ptr<ip::BuiltinFunction>> m;
    auto add = [&](const std::string& n, ip::BuiltinFn f) {
      m[n] = std::make_shared<ip::BuiltinFunction>(n, std::move(f));
    };
    add("json2map", ll::JSON2Map);
    add("json2list", ll::JSON2List);
    add("map2query", ll::Map2Query);
    add("format_unix_ts", ll::FormatUnixTs);
    // No files for a fuzzed script.
    add("read", [](ip::Interpreter&, ip::Position pos, std::vector<ip::Value>&) {
      return orvo::Result<ip::Value>(orvo::Fail(ip::RuntimeError(pos, "no files here")));
    });
    return m;
  }();
  return m;
}

struct Input {
  std::string_view src;
  std::optional<ll::parser::Program> parsed;
};

void one(Input& in) {
  std::string_view src = in.src;
  tokens(src);
  auto prog = ll::parser::ParseProgram(src);
  if (!prog) {
    auto* pe = prog.error().Kind<ll::parser::Error>();
    check(pe != nullptr);
    check(pe->Position_.Line >= 1 && pe->Position_.Column >= 1);
    check(pe->Text().starts_with("parse error at "));
    return;
  }
  in.parsed = *prog;
  ip::Config cfg;
  cfg.Funcs = funcs();
  cfg.Vars["EVENT_CONTEXT"] = std::make_shared<ip::MapValue>();
  cfg.Args = {"a"};
  cfg.Stdout = [](std::string_view) {};
  cfg.Stdin = []() -> orvo::Result<std::string> { return std::string("input"); };
  cfg.Exit = [](int64_t) {};
  cfg.Domain = "example.test";
  cfg.Limits_.MaxOps = 20'000;
  cfg.Limits_.MaxValueItems = 10'000;
  cfg.Limits_.MaxAllocated = 8 << 20;
  cfg.Limits_.MaxOutput = 64 << 10;
  auto [stats, err] = ip::Execute(*prog, std::move(cfg));
  check(stats.Ops <= 20'000 + 1);
  if (err) check(!err.Text().empty());
}

// One worker thread with a small stack runs the inputs one at a time.
class Worker {
 public:
  Worker() {
    pthread_attr_t attr;
    check(pthread_attr_init(&attr) == 0);
    check(pthread_attr_setstacksize(&attr, 512 << 10) == 0);
    check(pthread_create(&thread_, &attr, &Worker::loop, this) == 0);
    pthread_attr_destroy(&attr);
  }
  // Runs in on the worker and waits for it.
  void Run(Input& in) {
    std::unique_lock lock(mu_);
    job_ = &in;
    cv_.notify_all();
    cv_.wait(lock, [&] { return job_ == nullptr; });
  }

 private:
  static void* loop(void* self) {
    auto* w = static_cast<Worker*>(self);
    std::unique_lock lock(w->mu_);
    for (;;) {
      w->cv_.wait(lock, [&] { return w->job_ != nullptr; });
      one(*w->job_);
      w->job_ = nullptr;
      w->cv_.notify_all();
    }
  }
  pthread_t thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  Input* job_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never ends: libFuzzer leaves the process with exit.
  static Worker* worker = new Worker;
  Input in{std::string_view(reinterpret_cast<const char*>(data), size), {}};
  worker->Run(in);
  // The printed form recurses once per level; it serves tests and error
  // messages, not runs, and is exercised on the larger stack.
  if (in.parsed) (void)in.parsed->String();
  return 0;
}
