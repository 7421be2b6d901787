/*
 * Runs a parsed script by walking its tree, with a stack of scopes for names and counters that
 * bound steps, memory, output and depth. Execute builds an Interpreter, runs the program, takes
 * the statistics and then has Collect break the reference cycles the run left behind. Inside the
 * walk a failure travels as a thrown Thrown; the public methods catch it and hand back an
 * orvo::Error or Result, and unwrap and check turn such results into throws again. Text form,
 * equality and ordering share one thread-local path that stops them on self-containing or too
 * deeply nested values.
 */
#include "internal/common/littlelang/interpreter/interpreter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/common/util/text.h"

namespace orvo::common::littlelang::interpreter {

using namespace parser;
using tokenizer::Token;
using tokenizer::TokenName;

// Gives texts such as "type error at 1:1: len() requires 1 arg, got 2". The tests compare this
// layout literally, so changing it breaks them.
std::string Error::Text() const {
  const char* kind = "runtime";
  switch (Kind) {
    case ErrorKind::Type:
      kind = "type";
      break;
    case ErrorKind::Value:
      kind = "value";
      break;
    case ErrorKind::Name:
      kind = "name";
      break;
    case ErrorKind::Runtime:
      kind = "runtime";
      break;
  }
  return fmt::format("{} error at {}:{}: {}", kind, Position_.Line, Position_.Column, Message);
}

orvo::Error TypeError(Position p, std::string msg) {
  return orvo::Error(std::make_shared<Error>(ErrorKind::Type, p, std::move(msg)));
}
orvo::Error ValueError(Position p, std::string msg) {
  return orvo::Error(std::make_shared<Error>(ErrorKind::Value, p, std::move(msg)));
}
orvo::Error NameError(Position p, std::string msg) {
  return orvo::Error(std::make_shared<Error>(ErrorKind::Name, p, std::move(msg)));
}
orvo::Error RuntimeError(Position p, std::string msg) {
  return orvo::Error(std::make_shared<Error>(ErrorKind::Runtime, p, std::move(msg)));
}

// Demands an exact count and returns an empty error when it matches, so callers can test the
// result directly. The plural depends on the expected count: 1 gives "requires 1 arg", while 0 and
// 2 give "args".
orvo::Error EnsureNumArgs(Position pos, std::string_view name, const std::vector<Value>& args,
                          size_t n) {
  if (args.size() == n) return {};
  return TypeError(
      pos, fmt::format("{}() requires {} arg{}, got {}", name, n, n == 1 ? "" : "s", args.size()));
}

namespace {

// Carries a run error up the tree walk; never leaves this file.
struct Thrown {
  orvo::Error err;
};

// The noreturn mark lets value-returning functions such as lessImpl and subscriptOf end in a raise
// without a dummy return after it.
[[noreturn]] void raise(orvo::Error e) { throw Thrown{std::move(e)}; }

// Bridge from the Result style of the public methods to the throwing style of the walk: yields the
// value, or raises the error it finds instead. The Result is taken by value so that its content
// can be moved out.
template <class T>
T unwrap(orvo::Result<T> r) {
  if (!r) raise(r.error());
  return std::move(*r);
}

// Does the same for calls that return a bare error, where an empty one means success.
void check(orvo::Error e) {
  if (e) raise(std::move(e));
}

std::string typeNameOrThrow(const Value& v) { return unwrap(TypeName(v)); }

// Signed overflow is undefined in C++, so the sum is formed in unsigned arithmetic, which wraps
// modulo 2^64. The largest int plus 1 thus becomes the smallest one.
int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
// Also used for negation, as 0 minus the value. The smallest int has no positive counterpart and
// comes back unchanged.
int64_t wrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// The name the while condition's error prints for a value's type.
std::string goTypeName(const Value& v) {
  // The numbers are positions in the Value variant: nil, int, str, bool, list, map, func, then the
  // opaque kind. ToString, equalImpl and Iterate switch on the same numbers, so reordering the
  // variant means changing all of them.
  switch (v.index()) {
    case 0:
      return "<nil>";
    case 1:
      return "int";
    case 2:
      return "string";
    case 3:
      return "bool";
    case 4:
      return "list";
    case 5:
      return "map";
    case 6:
      return "func";
    default:
      return typeNameOrThrow(v);
  }
}

// How deep a run may nest (the tree, calls, nested values) follows the
// stack of the thread that runs it.
void checkStack(Position pos) {
  if (StackNearlyFull()) raise(RuntimeError(pos, "stack limit of the script exceeded"));
}

// Follows one path through nested values for the text form and the
// comparisons: refuses containers that hold themselves and nesting past the
// run's bound, both of which would otherwise recurse without end.
class PathGuard {
 public:
  // The checks come before the push: if one raises, the destructor doesn't run, so the path must
  // not have grown yet. With a bound of 3, a container is refused once three others are open above
  // it. A list that appears twice side by side is fine, because its first visit has left the path
  // before the second begins.
  PathGuard(std::vector<const void*>& path, const void* p, int maxDepth, Position pos)
      : path_(path) {
    if (std::find(path_.begin(), path_.end(), p) != path_.end())
      raise(RuntimeError(pos, "list or map contains itself"));
    if (static_cast<int>(path_.size()) >= maxDepth)
      raise(RuntimeError(pos, "value nested too deeply"));
    checkStack(pos);
    path_.push_back(p);
  }
  ~PathGuard() { path_.pop_back(); }

 private:
  std::vector<const void*>& path_;
};

// Holds the containers now being visited on this thread, outermost first. It is empty between
// walks, and being per thread it keeps interpreters on different threads from seeing each other's
// paths.
thread_local std::vector<const void*> tlPath;

}  // namespace

// Fills in defaults for the host functions that are not set, then builds the global scope, which
// stays at the bottom of vars_ for the whole run.
Interpreter::Interpreter(Config& c)
    : ctx_(c.Ctx), hasCtx_(c.HasCtx), domain_(c.Domain), args_(c.Args), limits_(c.Limits_) {
  // The default reads standard input to its end in one go, so it blocks until the input is closed.
  stdin_ = c.Stdin ? c.Stdin : []() -> orvo::Result<std::string> {
    std::string all{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    return all;
  };
  // Flushing after each write makes output appear while the script is still running, even when
  // stdout is a pipe.
  stdout_ = c.Stdout ? c.Stdout : [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
  // std::exit doesn't unwind the stack, so with this default neither the rest of Execute nor
  // Collect runs after the script exits.
  exit_ = c.Exit ? c.Exit : [](int64_t code) { std::exit(static_cast<int>(code)); };

  ScopePtr global = newScope();
  // The order sets the precedence: a host variable replaces a built-in of the same name, and a
  // host function replaces both. All of them are ordinary names that a script can rebind, as in
  // "len = 5".
  for (const auto& [name, fn] : Builtins()) global->Vars[name] = FuncPtr(fn);
  for (const auto& [name, v] : c.Vars) global->Vars[name] = v;
  for (const auto& [name, fn] : c.Funcs) global->Vars[name] = FuncPtr(fn);
  vars_.push_back(std::move(global));
}

Interpreter::~Interpreter() = default;

// Records an object for Collect without keeping it alive. The kinds are 0 for lists, 1 for maps, 2
// for scopes and 3 for functions, and Collect casts by them, so a wrong kind would mean a wrong
// cast.
void Interpreter::track(const std::shared_ptr<void>& p, int kind) {
  // Drops dead entries once the table reaches its threshold, then sets the next one to twice the
  // survivors, so the sweeps stay cheap on average. With 1500 survivors the next sweep comes at
  // 3000 entries; with 200 it comes at the minimum of 1024.
  if (heap_.size() >= heapCompactAt_) {
    std::erase_if(heap_, [](const auto& e) { return e.first.expired(); });
    heapCompactAt_ = std::max<size_t>(1024, heap_.size() * 2);
  }
  heap_.emplace_back(p, kind);
}

ScopePtr Interpreter::newScope() {
  auto s = std::make_shared<Scope>();
  track(s, 2);
  return s;
}

// Adds to a running total, counting negative amounts as 0. Nothing is credited back here when a
// value dies, so the limit bounds what a run allocates altogether rather than what it holds at one
// moment. Reaching the limit exactly is still allowed.
orvo::Error Interpreter::Charge(int64_t bytes, Position pos) {
  allocated_ += std::max<int64_t>(bytes, 0);
  if (allocated_ > limits_.MaxAllocated)
    return RuntimeError(pos, "memory limit of the script exceeded");
  return {};
}

// Lists made by the walk go through here, so that they are bounded, charged and tracked. The
// charge is an estimate: the item slots plus a flat 64 bytes. Text held by the items isn't counted
// here.
orvo::Result<ListPtr> Interpreter::NewList(std::vector<Value> items, Position pos) {
  if (static_cast<int64_t>(items.size()) > limits_.MaxValueItems)
    return orvo::Fail(RuntimeError(pos, "list too large"));
  if (auto e = Charge(static_cast<int64_t>(items.size() * sizeof(Value)) + 64, pos))
    return orvo::Fail(e);
  auto l = std::make_shared<ListValue>(std::move(items));
  track(l, 0);
  return l;
}

// Charges only for the empty map. Whoever adds entries charges for them, as executeAssign, evalMap
// and the + operator do.
orvo::Result<MapPtr> Interpreter::NewMap(Position pos) {
  if (auto e = Charge(64, pos)) return orvo::Fail(e);
  auto m = std::make_shared<MapValue>();
  track(m, 1);
  return m;
}

// Counts first and writes afterwards, so a text that would cross the limit isn't written even in
// part. With a limit of 10 and 8 bytes already out, printing 3 more fails and none of the 3
// appear.
orvo::Error Interpreter::Print(std::string_view text, Position pos) {
  output_ += static_cast<int64_t>(text.size());
  if (output_ > limits_.MaxOutput) return RuntimeError(pos, "output limit of the script exceeded");
  stdout_(text);
  return {};
}

// Runs before every statement and every expression node, which is what makes even an empty endless
// loop stoppable. The stack is checked first, because the descent that follows needs the room.
void Interpreter::step(Position pos) {
  checkStack(pos);
  if (++stats_.Ops > limits_.MaxOps) raise(RuntimeError(pos, "step limit of the script exceeded"));
  // Asks the context once every 1024 steps to keep the common path cheap, so a cancellation may be
  // noticed up to that many steps late.
  if ((stats_.Ops & 1023) == 0 && ctx_.Done())
    raise(RuntimeError(pos, "script run cancelled: " + ctx_.Err().Text()));
}

// Text form, equality, ordering and iteration. -------------------------------

orvo::Result<std::string> Interpreter::ToString(const Value& v, bool quoted, Position pos) {
  struct Impl {
    Interpreter& in;
    Position pos;
    std::string out;
    // The quoted flag concerns strings only. Nested values are always put with it on, which is why
    // print("a", [1, "b"]) shows a bare a but a quoted "b".
    void put(const Value& v, bool quoted) {
      switch (v.index()) {
        case 0:
          out += "nil";
          return;
        case 1:
          out += std::to_string(std::get<int64_t>(v));
          return;
        case 2: {
          const auto& s = std::get<std::string>(v);
          if (quoted)
            out += util::GoQuote(s);
          else
            out += s;
          return;
        }
        case 3:
          out += std::get<bool>(v) ? "true" : "false";
          return;
        case 4: {
          const auto& l = std::get<ListPtr>(v);
          PathGuard g(tlPath, l.get(), in.limits_.MaxValueDepth, pos);
          out += '[';
          for (size_t i = 0; i < l->Items.size(); i++) {
            if (i) out += ", ";
            put(l->Items[i], true);
            // The path check can't catch a list that refers to the same sublist many times, since
            // that is no cycle. Twenty levels that each hold the level below twice would expand to
            // about a million leaves, so the growing text is bounded too.
            if (static_cast<int64_t>(out.size()) > in.limits_.MaxAllocated)
              raise(RuntimeError(pos, "memory limit of the script exceeded"));
          }
          out += ']';
          return;
        }
        case 5: {
          const auto& m = std::get<MapPtr>(v);
          PathGuard g(tlPath, m.get(), in.limits_.MaxValueDepth, pos);
          std::vector<std::string> items;
          items.reserve(m->Items.size());
          for (const auto& [k, x] : m->Items) {
            // Each entry gets a buffer of its own so that whole entries can be sorted as text. The
            // result then doesn't depend on the map's own order: b set before a still prints with
            // a first.
            Impl sub{in, pos, util::GoQuote(k) + ": "};
            sub.put(x, true);
            items.push_back(std::move(sub.out));
          }
          std::sort(items.begin(), items.end());
          out += '{';
          for (size_t i = 0; i < items.size(); i++) {
            if (i) out += ", ";
            out += items[i];
          }
          out += '}';
          return;
        }
        case 6:
          out += std::get<FuncPtr>(v)->Name();
          return;
        default:
          // An opaque value has no text form. Its own message becomes the error, without a
          // position.
          raise(orvo::NewError(std::get<OpaquePtr>(v)->Text));
      }
    }
  };
  try {
    Impl impl{*this, pos, {}};
    impl.put(v, quoted);
    return std::move(impl.out);
  } catch (Thrown& t) {
    // The guards have already popped their entries during unwinding; the clear makes certain that
    // the next walk on this thread starts from an empty path.
    tlPath.clear();
    return orvo::Fail(t.err);
  }
}

namespace {

// Values of different types are unequal rather than an error, so 1 == "1" is false. It raises for
// two built-in functions and when the path check refuses a value.
bool equalImpl(Interpreter& in, const Value& l, const Value& r, Position pos) {
  switch (l.index()) {
    case 0:
      return std::holds_alternative<Nil>(r);
    case 1:
      return std::holds_alternative<int64_t>(r) && std::get<int64_t>(l) == std::get<int64_t>(r);
    case 2:
      return std::holds_alternative<std::string>(r) &&
             std::get<std::string>(l) == std::get<std::string>(r);
    case 3:
      return std::holds_alternative<bool>(r) && std::get<bool>(l) == std::get<bool>(r);
    case 4: {
      if (!std::holds_alternative<ListPtr>(r)) return false;
      const auto& a = std::get<ListPtr>(l);
      const auto& b = std::get<ListPtr>(r);
      if (a->Items.size() != b->Items.size()) return false;
      // Only the left container goes on the path. Both sides are descended in step, so stopping
      // the left one stops the right one as well.
      PathGuard g(tlPath, a.get(), in.GetLimits().MaxValueDepth, pos);
      for (size_t i = 0; i < a->Items.size() && i < b->Items.size(); i++)
        if (!equalImpl(in, a->Items[i], b->Items[i], pos)) return false;
      return true;
    }
    case 5: {
      if (!std::holds_alternative<MapPtr>(r)) return false;
      const auto& a = std::get<MapPtr>(l);
      const auto& b = std::get<MapPtr>(r);
      if (a->Items.size() != b->Items.size()) return false;
      PathGuard g(tlPath, a.get(), in.GetLimits().MaxValueDepth, pos);
      for (const auto& [k, x] : a->Items) {
        auto it = b->Items.find(k);
        // A key the right map lacks is compared as nil, so such an entry matches only if the left
        // value is nil.
        Value other = it == b->Items.end() ? Value(Nil{}) : it->second;
        if (!equalImpl(in, x, other, pos)) return false;
      }
      return true;
    }
    case 6: {
      if (!std::holds_alternative<FuncPtr>(r)) return false;
      const auto& a = std::get<FuncPtr>(l);
      const auto& b = std::get<FuncPtr>(r);
      // A built-in never equals a user function, but two built-ins are refused outright, even when
      // they are the same one. User functions are equal only when they are the same object, not
      // when their code matches.
      if (a->IsBuiltin() != b->IsBuiltin()) return false;
      if (a->IsBuiltin()) raise(TypeError(pos, "can't compare built-in functions"));
      return a == b;
    }
    default:
      return std::holds_alternative<OpaquePtr>(r) &&
             std::get<OpaquePtr>(l) == std::get<OpaquePtr>(r);
  }
}

const char* kComparisonError =
    "comparison requires two ints or two strs (or lists of ints or strs)";

// Ints compare by value and strs byte by byte; any other pairing but two lists raises a type
// error, which is also what sort reports.
bool lessImpl(Interpreter& in, const Value& l, const Value& r, Position pos) {
  if (std::holds_alternative<int64_t>(l) && std::holds_alternative<int64_t>(r))
    return std::get<int64_t>(l) < std::get<int64_t>(r);
  if (std::holds_alternative<std::string>(l) && std::holds_alternative<std::string>(r))
    return std::get<std::string>(l) < std::get<std::string>(r);
  if (std::holds_alternative<ListPtr>(l) && std::holds_alternative<ListPtr>(r)) {
    const auto& a = std::get<ListPtr>(l);
    const auto& b = std::get<ListPtr>(r);
    PathGuard g(tlPath, a.get(), in.GetLimits().MaxValueDepth, pos);
    size_t n = std::min(a->Items.size(), b->Items.size());
    // The first unequal pair decides: [1, 2] < [1, 3] skips the equal 1s and returns 2 < 3. If no
    // pair differs, the shorter list is less, so [1] < [1, 0] holds. In [1] < ["a"] the pair is
    // unequal but can't be ordered, so it raises.
    for (size_t i = 0; i < n && i < a->Items.size() && i < b->Items.size(); i++) {
      if (!equalImpl(in, a->Items[i], b->Items[i], pos))
        return lessImpl(in, a->Items[i], b->Items[i], pos);
    }
    return a->Items.size() < b->Items.size();
  }
  raise(TypeError(pos, kComparisonError));
}

}  // namespace

// Public form of equalImpl for callers that work with Results: a raised error is caught here and
// returned.
orvo::Result<bool> Interpreter::Equal(const Value& l, const Value& r, Position pos) {
  try {
    return equalImpl(*this, l, r, pos);
  } catch (Thrown& t) {
    tlPath.clear();
    return orvo::Fail(t.err);
  }
}

orvo::Result<bool> Interpreter::Less(const Value& l, const Value& r, Position pos) {
  try {
    return lessImpl(*this, l, r, pos);
  } catch (Thrown& t) {
    tlPath.clear();
    return orvo::Fail(t.err);
  }
}

// Returns a snapshot: characters of a str, items of a list or keys of a map. Callers can therefore
// change the container while they go through the result. Containers among the items are still
// shared, as only the pointers are copied.
orvo::Result<std::vector<Value>> Interpreter::Iterate(const Value& v, Position pos) {
  std::vector<Value> items;
  switch (v.index()) {
    case 2: {
      std::string_view s = std::get<std::string>(v);
      while (!s.empty()) {
        // Splits by character and not by byte, so a two-byte letter gives one item. The loop ends
        // because each decoded character takes its width off the front, which must be at least 1.
        util::Rune r = util::DecodeRune(s);
        std::string c;
        util::AppendRune(c, r.r);
        items.emplace_back(std::move(c));
        s.remove_prefix(static_cast<size_t>(r.width));
      }
      break;
    }
    case 4:
      items = std::get<ListPtr>(v)->Items;
      break;
    case 5:
      for (const auto& [k, x] : std::get<MapPtr>(v)->Items) items.emplace_back(k);
      break;
    default: {
      auto t = TypeName(v);
      if (!t) return orvo::Fail(t.error());
      return orvo::Fail(
          TypeError(pos, fmt::format("expected iterable (str, list, or map), got {}", *t)));
    }
  }
  if (auto e = Charge(static_cast<int64_t>(items.size() * sizeof(Value)), pos))
    return orvo::Fail(e);
  return items;
}

// Calls. ----------------------------------------------------------------------

orvo::Result<Value> Interpreter::CallFunction(Position pos, const FuncPtr& f,
                                              std::vector<Value> args) {
  // Entry point for built-ins that call back into the script, such as sort with a key function.
  // Errors from the called body come back as a Result instead of unwinding through the built-in.
  try {
    return callFunctionThrow(pos, f, std::move(args));
  } catch (Thrown& t) {
    return orvo::Fail(t.err);
  }
}

// A built-in gets the arguments as they are and checks them itself. For a user function the
// arguments are fitted to the parameters, two scopes are pushed and the body is run.
Value Interpreter::callFunctionThrow(Position pos, const FuncPtr& f, std::vector<Value> args) {
  if (f->IsBuiltin()) {
    auto* b = static_cast<BuiltinFunction*>(f.get());
    stats_.BuiltinCalls++;
    return unwrap(b->Function(*this, pos, args));
  }
  auto* u = static_cast<UserFunction*>(f.get());
  if (u->Ellipsis) {
    // The last parameter collects whatever the others leave, so an ellipsis function must have at
    // least one parameter. With two parameters and arguments 1, 2, 3, fixed is 1 and args becomes
    // 1, [2, 3]. With the single argument 1 the last parameter gets an empty list. Either way the
    // exact count check below then passes.
    size_t fixed = u->Parameters.size() - 1;
    if (args.size() < fixed)
      raise(TypeError(pos, fmt::format("{}() requires at least {} arg{}, got {}", u->Name_, fixed,
                                       fixed == 1 ? "" : "s", args.size())));
    std::vector<Value> rest(std::make_move_iterator(args.begin() + static_cast<ptrdiff_t>(fixed)),
                            std::make_move_iterator(args.end()));
    args.resize(fixed);
    args.emplace_back(unwrap(NewList(std::move(rest), pos)));
  }
  if (args.size() != u->Parameters.size())
    raise(
        TypeError(pos, fmt::format("{}() requires {} arg{}, got {}", u->Name_, u->Parameters.size(),
                                   u->Parameters.size() == 1 ? "" : "s", args.size())));
  // Separate from the stack check in step: this one gives a fixed, host-chosen bound, while the
  // other depends on the thread's stack.
  if (callDepth_ >= limits_.MaxCallDepth)
    raise(RuntimeError(pos, "call depth limit of the script exceeded"));
  stats_.UserCalls++;
  ScopePtr locals = newScope();
  for (size_t i = 0; i < args.size(); i++) locals->Vars[u->Parameters[i]] = std::move(args[i]);
  // Keep the function (and so its body and closure) alive for the call even
  // when the body rebinds the name it was called through.
  FuncPtr keep = f;
  ScopePtr closure = u->Closure;
  size_t depthBefore = vars_.size();
  // The closure goes below the locals, so parameters and names assigned in the body hide those of
  // the place where the function was made.
  vars_.push_back(closure);
  vars_.push_back(std::move(locals));
  callDepth_++;
  // Restores the scope stack and the depth however the body ends, by return, by running out or by
  // a raise. It is declared after keep and closure and so destroyed before them, while the
  // function is still alive.
  struct Pop {
    Interpreter& in;
    size_t n;
    ~Pop() {
      in.vars_.resize(n);
      in.callDepth_--;
    }
  } pop{*this, depthBefore};
  Flow flow = executeBlock(*u->Body);
  if (flow == Flow::Return) {
    // Takes the value parked by executeReturn and resets the slot, so that the interpreter doesn't
    // hold on to a returned container.
    Value v = std::move(returnValue_);
    returnValue_ = Nil{};
    return v;
  }
  return Nil{};
}

// Names. -----------------------------------------------------------------------

Value Interpreter::lookup(const std::string& name, Position pos) {
  // Searches from the innermost scope down: the locals of the current call, its function's closure
  // scope, then the scopes of the calls around it and at last the globals. The value returned is a
  // copy, but lists and maps are pointers, so changes to their items show under every name that
  // holds them.
  for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
    auto f = (*it)->Vars.find(name);
    if (f != (*it)->Vars.end()) return f->second;
  }
  raise(NameError(pos, fmt::format("name {} not found", util::GoQuote(name))));
}

// Writes to the innermost scope only. Assigning inside a function to a name from outside makes a
// local and leaves the outer one as it was; changing an item of an outer list or map does reach
// it.
void Interpreter::assign(const std::string& name, Value v) {
  vars_.back()->Vars[name] = std::move(v);
}

// Statements. ------------------------------------------------------------------

Interpreter::Flow Interpreter::executeBlock(const Block& b) {
  // Passes a return upward at once, skipping the remaining statements, while the value waits in
  // returnValue_. Blocks open no scope, so a name first set inside an if or a loop body is still
  // there afterwards.
  for (const auto& s : b)
    if (executeStatement(*s) == Flow::Return) return Flow::Return;
  return Flow::Normal;
}

// Every statement kind, and below every expression kind, has a function of
// its own, so that the frames of a deep descent hold only what their kind
// needs: each level costs stack, and the walk stops with an error when the
// thread's stack is nearly used up.
Interpreter::Flow Interpreter::executeStatement(const Statement& s) {
  step(s.pos);
  switch (s.kind) {
    case StmtKind::ExpressionStatement:
      evaluate(*static_cast<const ExpressionStatement&>(s).Expression_);
      return Flow::Normal;
    case StmtKind::Assign:
      return executeAssign(s);
    case StmtKind::If:
      return executeIf(s);
    case StmtKind::While:
      return executeWhile(s);
    case StmtKind::For:
      return executeFor(s);
    case StmtKind::FunctionDefinition:
      return executeFunctionDefinition(s);
    case StmtKind::Return:
      return executeReturn(s);
  }
  return Flow::Normal;
}

Interpreter::Flow Interpreter::executeAssign(const Statement& s) {
  const auto& a = static_cast<const Assign&>(s);
  // A target that isn't a variable is cast to a subscript without a further test, so the parser
  // must allow only these two kinds.
  if (a.Target->kind == ExprKind::Variable) {
    Value v = evaluate(*a.Value);
    assign(static_cast<const Variable&>(*a.Target).Name, std::move(v));
    return Flow::Normal;
  }
  const auto& sub = static_cast<const parser::Subscript&>(*a.Target);
  // Container, key and value are all evaluated before any check, so calls in the value expression
  // run even if the subscript turns out bad. The local container holds its own reference, which
  // keeps it alive if the value expression rebinds the name.
  Value container = evaluate(*sub.Container);
  Value key = evaluate(*sub.Subscript_);
  Value v = evaluate(*a.Value);
  Position pos = sub.Subscript_->pos;
  if (auto* l = std::get_if<ListPtr>(&container)) {
    auto* i = std::get_if<int64_t>(&key);
    if (!i) raise(TypeError(pos, "list subscript must be an int"));
    // Checked after the value is evaluated, so it sees the size left by any append done there. An
    // index equal to the size is refused: assignment can't grow a list.
    if (*i < 0 || *i >= static_cast<int64_t>((*l)->Items.size()))
      raise(ValueError(pos, fmt::format("subscript {} out of range", *i)));
    (*l)->Items[static_cast<size_t>(*i)] = std::move(v);
  } else if (auto* m = std::get_if<MapPtr>(&container)) {
    auto* k = std::get_if<std::string>(&key);
    if (!k) raise(TypeError(pos, "map subscript must be a str"));
    // Only a new key counts against the size and memory limits; overwriting an existing one is
    // free. The checks come before the insert, so a refused entry leaves the map unchanged.
    if (!(*m)->Items.contains(*k)) {
      if (static_cast<int64_t>((*m)->Items.size()) >= limits_.MaxValueItems)
        raise(RuntimeError(pos, "map too large"));
      check(Charge(static_cast<int64_t>(k->size() + sizeof(Value)) + 32, pos));
    }
    (*m)->Items[*k] = std::move(v);
  } else {
    raise(TypeError(pos, "can only assign to subscript of list or map"));
  }
  return Flow::Normal;
}

Interpreter::Flow Interpreter::executeIf(const Statement& s) {
  const auto& i = static_cast<const If&>(s);
  Value c = evaluate(*i.Condition);
  auto* b = std::get_if<bool>(&c);
  // There is no notion of truthy values: 0, "" and nil as a condition are type errors.
  if (!b)
    raise(TypeError(i.Condition->pos,
                    fmt::format("if condition must be bool, got {}", typeNameOrThrow(c))));
  // Both blocks are dereferenced, so an if without an else part needs an empty block there.
  return executeBlock(*b ? *i.Body : *i.Else);
}

Interpreter::Flow Interpreter::executeWhile(const Statement& s) {
  const auto& w = static_cast<const While&>(s);
  // Each turn evaluates the condition, which costs at least one step, so "while true {}" still
  // meets the step limit and the cancellation check.
  for (;;) {
    Value c = evaluate(*w.Condition);
    auto* b = std::get_if<bool>(&c);
    if (!b)
      raise(TypeError(w.Condition->pos,
                      fmt::format("while condition must be bool, got {}", goTypeName(c))));
    if (!*b) return Flow::Normal;
    if (executeBlock(*w.Body) == Flow::Return) return Flow::Return;
  }
}

Interpreter::Flow Interpreter::executeFor(const Statement& s) {
  const auto& f = static_cast<const For&>(s);
  Value it = evaluate(*f.Iterable);
  // Loops over the snapshot from Iterate: if the body appends to a list of two items, it still
  // runs twice. The loop name is set in the surrounding scope and keeps its last item after the
  // loop.
  std::vector<Value> items = unwrap(Iterate(it, f.Iterable->pos));
  for (auto& item : items) {
    assign(f.Name, std::move(item));
    if (executeBlock(*f.Body) == Flow::Return) return Flow::Return;
  }
  return Flow::Normal;
}

Interpreter::Flow Interpreter::executeFunctionDefinition(const Statement& s) {
  const auto& d = static_cast<const FunctionDefinition&>(s);
  auto u = std::make_shared<UserFunction>();
  u->Name_ = d.Name;
  u->Parameters = d.Parameters;
  u->Ellipsis = d.Ellipsis;
  u->Body = d.Body;
  // Captures the scope itself, not the values in it, so names assigned there later are visible to
  // the function, including its own, which makes recursion work. As that scope also holds the
  // function, the two refer to each other; reference counting alone would not free them, and
  // Collect breaks the cycle.
  u->Closure = vars_.back();
  track(u, 3);
  assign(d.Name, FuncPtr(std::move(u)));
  return Flow::Normal;
}

Interpreter::Flow Interpreter::executeReturn(const Statement& s) {
  const auto& r = static_cast<const Return&>(s);
  Value v = evaluate(*r.Result);
  // A call depth of 0 means no function is running. The check follows the evaluation, so the
  // expression's effects happen even for a refused return.
  if (callDepth_ == 0) raise(RuntimeError(r.pos, "can't return at top level"));
  returnValue_ = std::move(v);
  return Flow::Return;
}

// Expressions. -----------------------------------------------------------------

namespace {

std::string repeat(Interpreter& in, const std::string& s, int64_t n, Position pos) {
  if (n < 0) raise(ValueError(pos, "can't multiply string by a negative number"));
  if (n > 0 && !s.empty()) {
    int64_t max = in.GetLimits().MaxValueItems * 16;
    // Divides instead of multiplying so that the test itself can't overflow. With a bound of 16
    // and a text of 3 bytes, 16 / 3 is 5, so 5 copies pass and 6 are refused. The condition above
    // keeps an empty text from becoming a division by zero.
    if (n > max / static_cast<int64_t>(s.size())) raise(RuntimeError(pos, "text too large"));
  }
  check(in.Charge(static_cast<int64_t>(s.size()) * n, pos));
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) out += s;
  return out;
}

// Uses the same division test, counted in items. Copies are shallow: [[1]] * 2 gives a list whose
// two items are the same inner list, so changing one changes the other.
Value repeatList(Interpreter& in, const ListPtr& l, int64_t n, Position pos) {
  if (n < 0) raise(ValueError(pos, "can't multiply list by a negative number"));
  if (n > 0 && !l->Items.empty() &&
      n > in.GetLimits().MaxValueItems / static_cast<int64_t>(l->Items.size()))
    raise(RuntimeError(pos, "list too large"));
  std::vector<Value> out;
  out.reserve(l->Items.size() * static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) out.insert(out.end(), l->Items.begin(), l->Items.end());
  return unwrap(in.NewList(std::move(out), pos));
}

}  // namespace

namespace {

// Reading a subscript, apart from the walk so that its temporaries take no
// room in the frames of a deep descent.
[[gnu::noinline]] Value subscriptOf(const Value& container, const Value& key, Position pos) {
  // Strings are indexed by byte, in line with len, and not by character as in Iterate. Subscript 0
  // of a two-byte letter yields just its first byte.
  if (auto* str = std::get_if<std::string>(&container)) {
    auto* i = std::get_if<int64_t>(&key);
    if (!i) raise(TypeError(pos, "str subscript must be an int"));
    if (*i < 0 || *i >= static_cast<int64_t>(str->size()))
      raise(ValueError(pos, fmt::format("subscript {} out of range", *i)));
    return std::string(1, (*str)[static_cast<size_t>(*i)]);
  }
  if (auto* l = std::get_if<ListPtr>(&container)) {
    auto* i = std::get_if<int64_t>(&key);
    if (!i) raise(TypeError(pos, "list subscript must be an int"));
    if (*i < 0 || *i >= static_cast<int64_t>((*l)->Items.size()))
      raise(ValueError(pos, fmt::format("subscript {} out of range", *i)));
    return (*l)->Items[static_cast<size_t>(*i)];
  }
  if (auto* m = std::get_if<MapPtr>(&container)) {
    auto* k = std::get_if<std::string>(&key);
    if (!k) raise(TypeError(pos, "map subscript must be a str"));
    auto it = (*m)->Items.find(*k);
    // Reading an absent key is an error rather than nil, whereas assigning to it adds the key.
    if (it == (*m)->Items.end())
      raise(ValueError(pos, fmt::format("key not found: {}", util::GoQuote(*k))));
    return it->second;
  }
  raise(TypeError(pos, "can only subscript str, list, or map"));
}

}  // namespace

Value Interpreter::evaluate(const Expression& e) {
  step(e.pos);
  switch (e.kind) {
    case ExprKind::Literal: {
      const auto& v = static_cast<const Literal&>(e).Value;
      switch (v.index()) {
        case 0:
          return Nil{};
        case 1:
          return std::get<int64_t>(v);
        case 2:
          return std::get<std::string>(v);
        default:
          return std::get<bool>(v);
      }
    }
    case ExprKind::Variable: {
      const auto& v = static_cast<const Variable&>(e);
      return lookup(v.Name, v.pos);
    }
    case ExprKind::List:
      return evalList(e);
    case ExprKind::Map:
      return evalMap(e);
    case ExprKind::FunctionExpression:
      return evalFunctionExpression(e);
    case ExprKind::Subscript:
      return evalSubscript(e);
    case ExprKind::Unary:
      return evalUnary(e);
    case ExprKind::Binary:
      return evalBinary(e);
    case ExprKind::Call:
      return evalCall(e);
  }
  return Nil{};
}

Value Interpreter::evalList(const Expression& e) {
  const auto& l = static_cast<const parser::List&>(e);
  std::vector<Value> vals;
  vals.reserve(l.Values.size());
  for (const auto& x : l.Values) vals.push_back(evaluate(*x));
  return unwrap(NewList(std::move(vals), l.pos));
}

Value Interpreter::evalMap(const Expression& e) {
  const auto& m = static_cast<const parser::Map&>(e);
  MapPtr out = unwrap(NewMap(m.pos));
  for (const auto& item : m.Items) {
    Value k = evaluate(*item.Key);
    auto* ks = std::get_if<std::string>(&k);
    if (!ks)
      raise(
          TypeError(item.Key->pos, fmt::format("map key must be str, not {}", typeNameOrThrow(k))));
    Value v = evaluate(*item.Value);
    // Charged per entry as written, so a repeated key is charged twice though the later value
    // replaces the earlier one.
    check(Charge(static_cast<int64_t>(ks->size() + sizeof(Value)) + 32, item.Key->pos));
    out->Items[*ks] = std::move(v);
  }
  return out;
}

Value Interpreter::evalFunctionExpression(const Expression& e) {
  const auto& f = static_cast<const FunctionExpression&>(e);
  auto u = std::make_shared<UserFunction>();
  u->Parameters = f.Parameters;
  u->Ellipsis = f.Ellipsis;
  u->Body = f.Body;
  // Captures the current scope just as a named definition does, but assigns no name: the function
  // lives only as long as something holds the value returned here.
  u->Closure = vars_.back();
  track(u, 3);
  return FuncPtr(std::move(u));
}

Value Interpreter::evalSubscript(const Expression& e) {
  const auto& s = static_cast<const parser::Subscript&>(e);
  Value container = evaluate(*s.Container);
  Value key = evaluate(*s.Subscript_);
  Position pos = s.Subscript_->pos;
  return subscriptOf(container, key, pos);
}

Value Interpreter::evalUnary(const Expression& e) {
  const auto& u = static_cast<const Unary&>(e);
  Value v = evaluate(*u.Operand);
  // An operator other than not is taken as unary minus.
  if (u.Operator == Token::NOT) {
    auto* b = std::get_if<bool>(&v);
    if (!b) raise(TypeError(u.pos, "not requires a bool"));
    return !*b;
  }
  auto* i = std::get_if<int64_t>(&v);
  if (!i) raise(TypeError(u.pos, "unary - requires an int"));
  return wrapSub(0, *i);
}

Value Interpreter::evalBinary(const Expression& e) {
  const auto& b = static_cast<const Binary&>(e);
  Position pos = b.pos;
  if (b.Operator == Token::AND || b.Operator == Token::OR) {
    bool isAnd = b.Operator == Token::AND;
    const char* msg = isAnd ? "and requires two bools" : "or requires two bools";
    Value l = evaluate(*b.Left);
    auto* lb = std::get_if<bool>(&l);
    if (!lb) raise(TypeError(pos, msg));
    // Short-circuits: the right side is then neither run nor type-checked. So "false and 1" gives
    // false, while "true and 1" is a type error.
    if (isAnd ? !*lb : *lb) return *lb;
    Value r = evaluate(*b.Right);
    auto* rb = std::get_if<bool>(&r);
    if (!rb) raise(TypeError(pos, msg));
    return *rb;
  }
  Value l = evaluate(*b.Left);
  Value r = evaluate(*b.Right);
  return applyBinary(b.Operator, l, r, pos);
}

Value Interpreter::applyBinary(Token op, const Value& l, const Value& r, Position pos) {
  auto* li = std::get_if<int64_t>(&l);
  auto* ri = std::get_if<int64_t>(&r);
  switch (op) {
    case Token::PLUS: {
      if (li && ri) return wrapAdd(*li, *ri);
      auto* ls = std::get_if<std::string>(&l);
      auto* rs = std::get_if<std::string>(&r);
      if (ls && rs) {
        if (static_cast<int64_t>(ls->size() + rs->size()) > limits_.MaxValueItems * 16)
          raise(RuntimeError(pos, "text too large"));
        // Charged before the new text is built, so a script at its limit fails without allocating
        // it.
        check(Charge(static_cast<int64_t>(ls->size() + rs->size()), pos));
        return *ls + *rs;
      }
      auto* ll = std::get_if<ListPtr>(&l);
      auto* rl = std::get_if<ListPtr>(&r);
      if (ll && rl) {
        // Builds a new list and leaves both operands untouched; items that are containers stay
        // shared with them.
        std::vector<Value> out = (*ll)->Items;
        out.insert(out.end(), (*rl)->Items.begin(), (*rl)->Items.end());
        return unwrap(NewList(std::move(out), pos));
      }
      auto* lm = std::get_if<MapPtr>(&l);
      auto* rm = std::get_if<MapPtr>(&r);
      if (lm && rm) {
        MapPtr out = unwrap(NewMap(pos));
        // Adds up both sizes without looking for common keys, so the test is an upper bound: two
        // maps of 6 entries with the same keys count as 12.
        if (static_cast<int64_t>((*lm)->Items.size() + (*rm)->Items.size()) > limits_.MaxValueItems)
          raise(RuntimeError(pos, "map too large"));
        check(Charge(static_cast<int64_t>(((*lm)->Items.size() + (*rm)->Items.size()) *
                                          (sizeof(Value) + 32)),
                     pos));
        out->Items = (*lm)->Items;
        // Copied over the left map's entries, so on a common key the right value wins: {"a": 1} +
        // {"a": 2} gives {"a": 2}.
        for (const auto& [k, v] : (*rm)->Items) out->Items[k] = v;
        return out;
      }
      raise(TypeError(pos, "+ requires two ints, strs, lists, or maps"));
    }
    case Token::MINUS:
      if (li && ri) return wrapSub(*li, *ri);
      raise(TypeError(pos, "- requires two ints"));
    case Token::TIMES: {
      if (li && ri) return wrapMul(*li, *ri);
      if (auto* ls = std::get_if<std::string>(&l); ls && ri) return repeat(*this, *ls, *ri, pos);
      if (auto* rs = std::get_if<std::string>(&r); rs && li) return repeat(*this, *rs, *li, pos);
      if (auto* ll = std::get_if<ListPtr>(&l); ll && ri) return repeatList(*this, *ll, *ri, pos);
      if (auto* rl = std::get_if<ListPtr>(&r); rl && li) return repeatList(*this, *rl, *li, pos);
      raise(TypeError(pos, "* requires two ints or a str or list and an int"));
    }
    case Token::DIVIDE:
      if (!li || !ri) raise(TypeError(pos, "/ requires two ints"));
      if (*ri == 0) raise(ValueError(pos, "can't divide by zero"));
      // The smallest int divided by -1 doesn't fit and is undefined in C++, often a trap. Negating
      // with wraparound gives the same answer for all other values and returns the smallest int
      // unchanged.
      if (*ri == -1) return wrapSub(0, *li);
      // Truncates toward zero, so -7 / 2 is -3, and the matching remainder -7 % 2 below is -1.
      return *li / *ri;
    case Token::MODULO:
      if (!li || !ri) raise(TypeError(pos, "% requires two ints"));
      if (*ri == 0) raise(ValueError(pos, "can't divide by zero"));
      // A remainder by -1 is 0 for any int; computing it directly would hit the same overflow for
      // the smallest one.
      if (*ri == -1) return int64_t{0};
      return *li % *ri;
    case Token::EQUAL:
      return unwrap(Equal(l, r, pos));
    case Token::NOTEQUAL:
      return !unwrap(Equal(l, r, pos));
    case Token::LT:
      return unwrap(Less(l, r, pos));
    // The other three orderings are built on Less by swapping the operands, negating the result or
    // both: a <= b is "not b < a". One ordering routine thus decides all four, with the same type
    // errors.
    case Token::GT:
      return unwrap(Less(r, l, pos));
    case Token::LTE:
      return !unwrap(Less(r, l, pos));
    case Token::GTE:
      return !unwrap(Less(l, r, pos));
    case Token::IN: {
      if (auto* rs = std::get_if<std::string>(&r)) {
        auto* ls = std::get_if<std::string>(&l);
        if (!ls) raise(TypeError(pos, "in str requires str on left side"));
        // Substring search, so the empty str is found in every str.
        return rs->find(*ls) != std::string::npos;
      }
      if (auto* rm = std::get_if<MapPtr>(&r)) {
        auto* ls = std::get_if<std::string>(&l);
        if (!ls) raise(TypeError(pos, "in map requires str on left side"));
        return (*rm)->Items.contains(*ls);
      }
      if (auto* rl = std::get_if<ListPtr>(&r)) {
        ListPtr keep = *rl;
        // Uses the script's own equality, so items of another type simply don't match, but a
        // comparison that raises ends the search with its error.
        for (size_t i = 0; i < keep->Items.size(); i++)
          if (unwrap(Equal(l, keep->Items[i], pos))) return true;
        return false;
      }
      raise(TypeError(pos, "in requires str, list, or map on right side"));
    }
    default:
      raise(RuntimeError(pos, "unknown operator"));
  }
}

Value Interpreter::evalCall(const Expression& e) {
  const auto& c = static_cast<const parser::Call&>(e);
  // The function is evaluated before its arguments, and these from left to right. An argument that
  // rebinds the function's name doesn't change which function gets called.
  Value f = evaluate(*c.Function);
  auto* fp = std::get_if<FuncPtr>(&f);
  if (!fp)
    raise(TypeError(c.Function->pos,
                    fmt::format("can't call non-function type {}", typeNameOrThrow(f))));
  FuncPtr fn = *fp;
  std::vector<Value> args;
  args.reserve(c.Arguments.size());
  for (const auto& a : c.Arguments) args.push_back(evaluate(*a));
  // Spreads the last argument: with 1 and [2, 3] the call gets 1, 2, 3. As this goes through
  // Iterate, a str spreads into its characters and a map into its keys.
  if (c.Ellipsis && !args.empty()) {
    Value last = std::move(args.back());
    args.pop_back();
    std::vector<Value> items = unwrap(Iterate(last, c.Arguments.back()->pos));
    std::move(items.begin(), items.end(), std::back_inserter(args));
  }
  return callFunctionThrow(c.Function->pos, fn, std::move(args));
}

// Runs the program in the global scope and is where a raise from the walk finally stops. The flow
// result can be ignored, since executeReturn refuses a return outside a call.
orvo::Error Interpreter::Run(const Block& program) {
  try {
    std::ignore = executeBlock(program);
    return {};
  } catch (Thrown& t) {
    tlPath.clear();
    // Leaves just the global scope and a call depth of 0, whatever point the run had reached.
    vars_.resize(1);
    callDepth_ = 0;
    return t.err;
  }
}

// Frees what the run left behind, including cycles, but keeps the contents of lists and maps
// reachable from the roots. It must be the last step: it clears vars_, and without the global
// scope nothing can be run any more.
void Interpreter::Collect(const std::vector<Value>& roots) {
  // Mark what the host keeps (lists and maps, and functions without their
  // closures: a closure's names belong to the run that made them).
  std::unordered_set<const void*> marked;
  // A work list instead of recursion, so deep nesting costs no stack. A container's items are
  // queued only on its first visit, which also ends the marking on cycles.
  std::vector<const Value*> work;
  for (const auto& r : roots) work.push_back(&r);
  while (!work.empty()) {
    const Value* v = work.back();
    work.pop_back();
    if (auto* l = std::get_if<ListPtr>(v)) {
      if (marked.insert(l->get()).second)
        for (const auto& x : (*l)->Items) work.push_back(&x);
    } else if (auto* m = std::get_if<MapPtr>(v)) {
      if (marked.insert(m->get()).second)
        for (const auto& [k, x] : (*m)->Items) work.push_back(&x);
    }
  }
  // Takes a strong reference to every survivor, so none of them can vanish while the loop below is
  // emptying the others.
  std::vector<std::pair<std::shared_ptr<void>, int>> live;
  live.reserve(heap_.size());
  for (auto& [w, kind] : heap_)
    if (auto p = w.lock()) live.emplace_back(std::move(p), kind);
  heap_.clear();
  vars_.clear();
  returnValue_ = Nil{};
  // Values are moved here instead of being destroyed in place, where freeing one could set off a
  // recursive chain through everything nested in it. Bury gets them all at the end.
  std::vector<Value> grave;
  for (auto& [p, kind] : live) {
    switch (kind) {
      case 0:
        if (!marked.contains(p.get())) {
          auto* l = static_cast<ListValue*>(p.get());
          std::move(l->Items.begin(), l->Items.end(), std::back_inserter(grave));
          l->Items.clear();
        }
        break;
      case 1:
        if (!marked.contains(p.get())) {
          auto* m = static_cast<MapValue*>(p.get());
          for (auto& [k, x] : m->Items) grave.push_back(std::move(x));
          m->Items.clear();
        }
        break;
      case 2: {
        // Scopes are emptied without asking for marks, so a function the host keeps loses the
        // names of its closure. This is the step that cuts the links between scopes and functions.
        auto* s = static_cast<Scope*>(p.get());
        for (auto& [k, x] : s->Vars) grave.push_back(std::move(x));
        s->Vars.clear();
        break;
      }
      default:
        break;  // functions: their closure scopes are emptied above
    }
  }
  // Releases the emptied containers first; after that the moved values are held by the grave and
  // by whatever the host kept.
  live.clear();
  Bury(grave);
}

// Runs one program from start to end and returns its statistics together with the error, so the
// counts are available for failed runs too.
std::pair<Stats, orvo::Error> Execute(const Program& program, Config config) {
  std::vector<Value> roots;
  // Taken before the run from the host's own variables, so a script that rebinds one of the names
  // can't drop its container from the roots. Marking happens after the run, so items the script
  // added to a host list are kept as well.
  for (const auto& [k, v] : config.Vars) roots.push_back(v);
  Interpreter in(config);
  orvo::Error err = in.Run(*program.Statements);
  Stats st = in.GetStats();
  in.Collect(roots);
  return {st, err};
}

}  // namespace orvo::common::littlelang::interpreter
