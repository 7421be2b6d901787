// Runs a parsed booking script by walking its tree.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/littlelang/interpreter/value.h"
#include "internal/common/littlelang/parser/ast.h"
#include "internal/common/trace/error.h"

namespace orvo::common::littlelang::interpreter {

enum class ErrorKind { Type, Value, Name, Runtime };

// The four kinds of run error: "type error at 1:3: ...", "value error ...",
// "name error ...", "runtime error ...".
class Error : public orvo::ErrorValue {
 public:
  Error(ErrorKind k, Position p, std::string m) : Kind(k), Position_(p), Message(std::move(m)) {}
  std::string Text() const override;
  ErrorKind Kind;
  Position Position_;
  std::string Message;
};

orvo::Error TypeError(Position p, std::string msg);
orvo::Error ValueError(Position p, std::string msg);
orvo::Error NameError(Position p, std::string msg);
orvo::Error RuntimeError(Position p, std::string msg);

struct Stats {
  int64_t Ops = 0;
  int64_t UserCalls = 0;
  int64_t BuiltinCalls = 0;
};

// Bounds of one run, so that a script ends with an error instead of holding
// its thread, its stack or the server's memory.
struct Limits {
  int64_t MaxOps = 10'000'000;         // statements and expressions
  int MaxCallDepth = 100;              // nested user-function calls
  int64_t MaxValueItems = 1'000'000;   // elements of one list or map, bytes of one text / 16
  int64_t MaxAllocated = 256ll << 20;  // bytes of texts, lists and maps made by one run
  int64_t MaxOutput = 1 << 20;         // bytes written by print
  int MaxValueDepth = 500;             // nesting that printing and comparing follow
};

struct Config {
  std::map<std::string, Value> Vars;
  std::map<std::string, std::shared_ptr<BuiltinFunction>> Funcs;
  std::vector<std::string> Args;
  // All remaining input; absent: the process's standard input.
  std::function<orvo::Result<std::string>()> Stdin;
  // Absent: the process's standard output. A failed write is ignored.
  std::function<void(std::string_view)> Stdout;
  // Absent: ends the process with the code.
  std::function<void(int64_t)> Exit;
  common::Context Ctx = common::Context::Background();
  bool HasCtx = false;  // whether the host gave a run context
  std::string Domain;
  Limits Limits_;
};

// Runs the program; the counters come back with the first error or none.
std::pair<Stats, orvo::Error> Execute(const parser::Program& program, Config config);

// Raises "<name>() requires <n> arg(s), got <m>" when the count differs.
orvo::Error EnsureNumArgs(Position pos, std::string_view name, const std::vector<Value>& args,
                          size_t n);

class Interpreter {
 public:
  explicit Interpreter(Config& config);
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  const common::Context& GetCtx() const { return ctx_; }
  bool HasCtx() const { return hasCtx_; }
  const std::string& GetDomain() const { return domain_; }
  const std::vector<std::string>& Args() const { return args_; }
  const Limits& GetLimits() const { return limits_; }
  Stats& GetStats() { return stats_; }
  // A counter of this run that host functions keep for their own bounds.
  int64_t& Counter(const std::string& name) { return counters_[name]; }

  // New containers of this run, counted against its limits.
  orvo::Result<ListPtr> NewList(std::vector<Value> items, Position pos);
  orvo::Result<MapPtr> NewMap(Position pos);
  // Counts bytes a built-in or host function is about to make.
  orvo::Error Charge(int64_t bytes, Position pos);

  // The text form; quoted for values inside lists and maps.
  orvo::Result<std::string> ToString(const Value& v, bool quoted, Position pos);
  orvo::Result<bool> Equal(const Value& l, const Value& r, Position pos);
  orvo::Result<bool> Less(const Value& l, const Value& r, Position pos);
  orvo::Result<std::vector<Value>> Iterate(const Value& v, Position pos);
  orvo::Result<Value> CallFunction(Position pos, const FuncPtr& f, std::vector<Value> args);

  orvo::Error Print(std::string_view text, Position pos);
  orvo::Result<std::string> ReadStdin() { return stdin_(); }
  void CallExit(int64_t code) { exit_(code); }

  // Runs the statements; the first error ends the run.
  orvo::Error Run(const parser::Block& program);
  // Clears what the run made and nothing outside refers to, so that cycles
  // through scopes and closures are released with the run.
  void Collect(const std::vector<Value>& roots);

 private:
  struct Frame;
  enum class Flow { Normal, Return };

  Flow executeBlock(const parser::Block& b);
  Flow executeStatement(const parser::Statement& s);
  [[gnu::noinline]] Flow executeAssign(const parser::Statement& s);
  [[gnu::noinline]] Flow executeIf(const parser::Statement& s);
  [[gnu::noinline]] Flow executeWhile(const parser::Statement& s);
  [[gnu::noinline]] Flow executeFor(const parser::Statement& s);
  [[gnu::noinline]] Flow executeFunctionDefinition(const parser::Statement& s);
  [[gnu::noinline]] Flow executeReturn(const parser::Statement& s);
  Value evaluate(const parser::Expression& e);
  [[gnu::noinline]] Value evalList(const parser::Expression& e);
  [[gnu::noinline]] Value evalMap(const parser::Expression& e);
  [[gnu::noinline]] Value evalFunctionExpression(const parser::Expression& e);
  [[gnu::noinline]] Value evalSubscript(const parser::Expression& e);
  [[gnu::noinline]] Value evalUnary(const parser::Expression& e);
  [[gnu::noinline]] Value evalBinary(const parser::Expression& e);
  [[gnu::noinline]] Value applyBinary(tokenizer::Token op, const Value& l, const Value& r,
                                      Position pos);
  [[gnu::noinline]] Value evalCall(const parser::Expression& e);
  Value callFunctionThrow(Position pos, const FuncPtr& f, std::vector<Value> args);
  Value lookup(const std::string& name, Position pos);
  void assign(const std::string& name, Value v);
  [[gnu::noinline]] void step(Position pos);
  ScopePtr newScope();
  void track(const std::shared_ptr<void>& p, int kind);

  std::vector<ScopePtr> vars_;
  Value returnValue_;
  int callDepth_ = 0;
  int64_t allocated_ = 0;
  int64_t output_ = 0;
  std::vector<std::pair<std::weak_ptr<void>, int>> heap_;
  size_t heapCompactAt_ = 1024;

  common::Context ctx_;
  bool hasCtx_ = false;
  std::string domain_;
  std::vector<std::string> args_;
  std::function<orvo::Result<std::string>()> stdin_;
  std::function<void(std::string_view)> stdout_;
  std::function<void(int64_t)> exit_;
  Limits limits_;
  Stats stats_;
  std::map<std::string, int64_t> counters_;
};

// The built-ins every run starts with, by name.
const std::map<std::string, std::shared_ptr<BuiltinFunction>>& Builtins();

}  // namespace orvo::common::littlelang::interpreter
