// Reading column values (in the server's binary result form) into C++ values.
//
//   text, varchar, char, name, json, jsonb, uuid, numeric -> std::string
//   int2, int4, int8, oid                                   -> any integer (range checked)
//   float4, float8, numeric, integers                       -> double, float
//   bool                                                    -> bool
//   timestamptz, timestamp (as UTC), date                   -> Time
//   bytea                                                   -> Bytes, std::string
//   one-dimensional arrays                                  -> std::vector<T>
//   SQL NULL                                                -> std::optional, std::shared_ptr
//                                                              (empty), std::vector (empty),
//                                                              TextArray/UUIDArray (null)
//
// NULL into any other type is an error, as is a column of a type the target
// cannot hold. Types of extensions and CREATE TYPE (enums, citext) read into
// text as the bytes the server sends. Other types can take part by
// specialising Codec.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/common/dbi/types/array.h"
#include "internal/common/dbi/types/oid.h"
#include "internal/common/dbi/types/value.h"
#include "internal/common/trace/error.h"

namespace orvo::common::dbi::types {

// One column value of a result row as the server sent it.
struct Cell {
  const char* data = nullptr;
  int len = 0;
  bool null = true;
  Oid type = oid::Unknown;
  std::string_view bytes() const { return {data, static_cast<std::size_t>(len)}; }
};

// Codec<T>::Decode(cell, out) reads the cell into out. Supported types have a
// specialisation with `supported` true.
template <class T>
struct Codec {
  static constexpr bool supported = false;
};

template <class T>
concept Decodable = Codec<T>::supported;

template <Decodable T>
orvo::Error Decode(const Cell& c, T& out) {
  return Codec<T>::Decode(c, out);
}

namespace detail {
orvo::Error NullInto(std::string_view target);
orvo::Error Mismatch(Oid type, std::string_view target);
orvo::Error DecodeText(const Cell& c, std::string& out);
orvo::Error DecodeInt(const Cell& c, std::int64_t& out, std::string_view target);
orvo::Error DecodeUInt(const Cell& c, std::uint64_t& out, std::string_view target);
orvo::Error DecodeDouble(const Cell& c, double& out, std::string_view target);
orvo::Error DecodeBool(const Cell& c, bool& out);
orvo::Error DecodeTime(const Cell& c, Time& out);
orvo::Error DecodeBytes(const Cell& c, Bytes& out);

// Walks a one-dimensional array value; each element as a Cell of the
// element type. A NULL array gives no call; more dimensions are an error.
struct ArrayHeader {
  Oid elemType = 0;
  int count = 0;
  const char* p = nullptr;
  const char* end = nullptr;
};
orvo::Result<ArrayHeader> ArrayBegin(const Cell& c);
orvo::Result<Cell> ArrayNext(ArrayHeader& h);
bool IsTextType(Oid t);

orvo::Error DecodeStringList(const Cell& c, StringList& out, bool uuid);
}  // namespace detail

// The numeric type's text ("-12.3400", "NaN") from its binary form.
orvo::Result<std::string> NumericText(std::string_view bin);
// The hyphenated lower-case text of a 16-byte uuid.
std::string UUIDText(std::string_view bin16);

template <>
struct Codec<std::string> {
  static constexpr bool supported = true;
  static orvo::Error Decode(const Cell& c, std::string& out) { return detail::DecodeText(c, out); }
};

template <std::integral I>
requires(!std::same_as<I, bool>) struct Codec<I> {
  static constexpr bool supported = true;
  static orvo::Error Decode(const Cell& c, I& out) {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t v = 0;
      if (auto e = detail::DecodeInt(c, v, "integer")) return e;
      if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max())
        return orvo::Wrapf("{} is out of range for the integer field", v);
      out = static_cast<I>(v);
    } else {
      std::uint64_t v = 0;
      if (auto e = detail::DecodeUInt(c, v, "unsigned integer")) return e;
      if (v > std::numeric_limits<I>::max())
        return orvo::Wrapf("{} is out of range for the integer field", v);
      out = static_cast<I>(v);
    }
    return {};
  }
};

template <std::floating_point F>
struct Codec<F> {
  static constexpr bool supported = true;
  static orvo::Error Decode(const Cell& c, F& out) {
    double d = 0;
    if (auto e = detail::DecodeDouble(c, d, "float")) return e;
    out = static_cast<F>(d);
    return {};
  }
};

template <>
struct Codec<bool> {
  static constexpr bool supported = true;
  static orvo::Error Decode(const Cell& c, bool& out) { return detail::DecodeBool(c, out); }
};

template <>
struct Codec<Time> {
  static constexpr bool supported = true;
  static orvo::Error Decode(const Cell& c, Time& out) { return detail::DecodeTime(c, out); }
};

template <>
struct Codec<Bytes> {
  static constexpr bool supported = true;
  static orvo::Error Decode(const Cell& c, Bytes& out) { return detail::DecodeBytes(c, out); }
};

template <>
struct Codec<TextArray> {
  static constexpr bool supported = true;
  static orvo::Error Decode(const Cell& c, TextArray& out) {
    return detail::DecodeStringList(c, out, false);
  }
};

template <>
struct Codec<UUIDArray> {
  static constexpr bool supported = true;
  static orvo::Error Decode(const Cell& c, UUIDArray& out) {
    return detail::DecodeStringList(c, out, true);
  }
};

template <Decodable T>
struct Codec<std::optional<T>> {
  static constexpr bool supported = true;
  static orvo::Error Decode(const Cell& c, std::optional<T>& out) {
    if (c.null) {
      out.reset();
      return {};
    }
    T v{};
    if (auto e = Codec<T>::Decode(c, v)) return e;
    out = std::move(v);
    return {};
  }
};

template <Decodable T>
struct Codec<std::shared_ptr<T>> {
  static constexpr bool supported = true;
  static orvo::Error Decode(const Cell& c, std::shared_ptr<T>& out) {
    if (c.null) {
      out.reset();
      return {};
    }
    auto v = std::make_shared<T>();
    if (auto e = Codec<T>::Decode(c, *v)) return e;
    out = std::move(v);
    return {};
  }
};

template <Decodable T>
requires(!std::same_as<T, std::uint8_t>) struct Codec<std::vector<T>> {
  static constexpr bool supported = true;
  static orvo::Error Decode(const Cell& c, std::vector<T>& out) {
    out.clear();
    if (c.null) return {};
    auto h = detail::ArrayBegin(c);
    if (!h) return h.error();
    out.reserve(h->count);
    for (int i = 0; i < h->count; ++i) {
      auto el = detail::ArrayNext(*h);
      if (!el) return el.error();
      T v{};
      if (auto e = Codec<T>::Decode(*el, v)) return e;
      out.push_back(std::move(v));
    }
    return {};
  }
};

}  // namespace orvo::common::dbi::types
