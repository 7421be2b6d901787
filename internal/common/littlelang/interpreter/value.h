// Script values. Lists, maps and functions are held by reference; texts,
// ints, bools and nil by value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "internal/common/littlelang/parser/ast.h"
#include "internal/common/trace/error.h"

namespace orvo::common::littlelang::interpreter {

using tokenizer::Position;

class Interpreter;
struct ListValue;
struct MapValue;
struct Scope;
class FunctionValue;
struct OpaqueValue;

struct Nil {
  bool operator==(const Nil&) const = default;
};

using ListPtr = std::shared_ptr<ListValue>;
using MapPtr = std::shared_ptr<MapValue>;
using FuncPtr = std::shared_ptr<FunctionValue>;
using OpaquePtr = std::shared_ptr<const OpaqueValue>;

using Value = std::variant<Nil, int64_t, std::string, bool, ListPtr, MapPtr, FuncPtr, OpaquePtr>;

// Destroying a deeply nested value would recurse once per level; the
// containers hand their children to a per-thread queue instead, so that any
// depth is released with a flat loop.
void Bury(std::vector<Value>& values);

struct ListValue {
  std::vector<Value> Items;
  ListValue() = default;
  explicit ListValue(std::vector<Value> v) : Items(std::move(v)) {}
  ListValue(const ListValue&) = delete;
  ListValue& operator=(const ListValue&) = delete;
  ~ListValue();
};

struct MapValue {
  std::map<std::string, Value> Items;
  MapValue() = default;
  MapValue(const MapValue&) = delete;
  MapValue& operator=(const MapValue&) = delete;
  ~MapValue();
};

// One level of names: the global scope, a closure or a call's locals.
struct Scope {
  std::map<std::string, Value, std::less<>> Vars;
  ~Scope();
};
using ScopePtr = std::shared_ptr<Scope>;

// A value of no script type, which only a host function makes (the failure
// value of mail). Comparing it works; printing it or asking its type fails
// with Text.
struct OpaqueValue {
  std::string Text;
};

using BuiltinFn = std::function<orvo::Result<Value>(Interpreter&, Position, std::vector<Value>&)>;

class FunctionValue {
 public:
  virtual ~FunctionValue() = default;
  virtual bool IsBuiltin() const = 0;
  // "<func f>", "<func>", "<builtin len>".
  virtual std::string Name() const = 0;
};

class BuiltinFunction : public FunctionValue {
 public:
  BuiltinFunction(std::string name, BuiltinFn fn)
      : Name_(std::move(name)), Function(std::move(fn)) {}
  bool IsBuiltin() const override { return true; }
  std::string Name() const override { return "<builtin " + Name_ + ">"; }
  std::string Name_;
  BuiltinFn Function;
};

class UserFunction : public FunctionValue {
 public:
  bool IsBuiltin() const override { return false; }
  std::string Name() const override { return Name_.empty() ? "<func>" : "<func " + Name_ + ">"; }
  std::string Name_;
  std::vector<std::string> Parameters;
  bool Ellipsis = false;
  parser::BlockPtr Body;
  ScopePtr Closure;
};

// "nil", "int", "str", "bool", "list", "map", "func"; an error for a value of
// no script type.
orvo::Result<std::string> TypeName(const Value& v);

}  // namespace orvo::common::littlelang::interpreter
