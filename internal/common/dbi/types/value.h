// Values as statements carry them (bound parameters, never SQL text) and as
// they go to the server.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/common/dbi/types/array.h"
#include "internal/common/dbi/types/oid.h"
#include "internal/common/trace/error.h"

namespace orvo::common::dbi::types {

using Bytes = std::vector<std::uint8_t>;
using Time = std::chrono::system_clock::time_point;

// One parameter value. A default-made Value is SQL NULL. A value that cannot
// be a parameter (an unsigned number beyond the 64-bit signed range) holds
// the error, which fails the statement before it is sent.
class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, Time,
                               TextArray, UUIDArray, std::vector<std::int64_t>, orvo::Error>;

  Value() = default;
  Value(std::nullptr_t) {}
  template <class B>
  requires std::same_as<B, bool> Value(B b) : v_(b) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (i > static_cast<I>(std::numeric_limits<std::int64_t>::max())) {
        v_ = orvo::Wrapf("{} is greater than maximum value for int64", i);
        return;
      }
    }
    v_ = static_cast<std::int64_t>(i);
  }
  template <std::floating_point F>
  Value(F f) : v_(static_cast<double>(f)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  template <class D>
  Value(std::chrono::time_point<std::chrono::system_clock, D> t)
      : v_(std::chrono::time_point_cast<Time::duration>(t)) {}
  Value(TextArray a) : v_(std::move(a)) {}
  Value(UUIDArray a) : v_(std::move(a)) {}
  Value(std::vector<std::string> items) : v_(TextArray(std::move(items))) {}
  Value(std::vector<std::int64_t> items) : v_(std::move(items)) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  // A value that fails the statement with err.
  static Value Invalid(orvo::Error err) {
    Value v;
    v.v_ = std::move(err);
    return v;
  }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  // The error of an invalid value; empty otherwise.
  orvo::Error Err() const {
    if (auto* e = std::get_if<orvo::Error>(&v_)) return *e;
    return {};
  }
  const Storage& storage() const { return v_; }
  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

// A parameter in the form the server receives it: text (format 0) or binary
// (format 1), with its type, or Unknown to let the server infer the type
// from where the parameter stands (a text value for a uuid, jsonb or
// timestamp column, as the statement needs it).
struct Param {
  bool null = true;
  std::string data;
  Oid type = oid::Unknown;
  int format = 0;
};

orvo::Result<Param> ToParam(const Value& v);

// The text a time value is sent as: "2006-01-02 15:04:05.999999+00".
std::string TimeText(Time t);

}  // namespace orvo::common::dbi::types
