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

inline std::uint32_t Be32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) |
         std::uint32_t(u[3]);
}
inline std::uint64_t Be64(const char* p) { return (std::uint64_t(Be32(p)) << 32) | Be32(p + 4); }

// Walks a one-dimensional array value; each element as a Cell of the
// element type. More dimensions are an error.
struct ArrayHeader {
  Oid elemType = 0;
  int count = 0;
  const char* p = nullptr;
  const char* end = nullptr;
};
orvo::Error BadArray(int ndim);
bool IsArrayType(Oid t);
inline orvo::Error ArrayBegin(const Cell& c, ArrayHeader& h) {
  if (!IsArrayType(c.type)) return Mismatch(c.type, "a list");
  if (c.len < 12) return BadArray(-1);
  int ndim = static_cast<std::int32_t>(Be32(c.data));
  h.elemType = Be32(c.data + 8);
  h.end = c.data + c.len;
  h.count = 0;
  h.p = c.data + 12;
  if (ndim == 0) return {};
  if (ndim != 1 || c.len < 20) return BadArray(ndim);
  h.count = static_cast<std::int32_t>(Be32(c.data + 12));
  h.p = c.data + 20;
  if (h.count < 0) return BadArray(-1);
  return {};
}
inline orvo::Error ArrayNext(ArrayHeader& h, Cell& el) {
  if (h.end - h.p < 4) return BadArray(-1);
  auto len = static_cast<std::int32_t>(Be32(h.p));
  h.p += 4;
  el.type = h.elemType;
  if (len < 0) {
    el.data = nullptr;
    el.len = 0;
    el.null = true;
    return {};
  }
  if (h.end - h.p < len) return BadArray(-1);
  el.data = h.p;
  el.len = len;
  el.null = false;
  h.p += len;
  return {};
}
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
  static orvo::Error Decode(const Cell& c, std::string& out) {
    if (!c.null && (c.type == oid::Text || c.type == oid::Varchar)) {
      out.assign(c.data, c.len);
      return {};
    }
    return detail::DecodeText(c, out);
  }
};

template <std::integral I>
requires(!std::same_as<I, bool>) struct Codec<I> {
  static constexpr bool supported = true;
  static orvo::Error Decode(const Cell& c, I& out) {
    if constexpr (std::is_same_v<I, std::int64_t>) {
      if (!c.null && c.type == oid::Int8 && c.len == 8) {
        out = static_cast<std::int64_t>(detail::Be64(c.data));
        return {};
      }
    }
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
  static orvo::Error Decode(const Cell& c, bool& out) {
    if (!c.null && c.type == oid::Bool && c.len == 1) {
      out = c.data[0] != 0;
      return {};
    }
    return detail::DecodeBool(c, out);
  }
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
    detail::ArrayHeader h;
    if (auto e = detail::ArrayBegin(c, h)) return e;
    out.resize(h.count);
    Cell el;
    for (int i = 0; i < h.count; ++i) {
      if (auto e = detail::ArrayNext(h, el)) return e;
      if constexpr (std::is_same_v<T, bool>) {  // vector<bool> hands out proxies
        bool b = false;
        if (auto e = Codec<T>::Decode(el, b)) return e;
        out[i] = b;
      } else if (auto e = Codec<T>::Decode(el, out[i])) {
        return e;
      }
    }
    return {};
  }
};

}  // namespace orvo::common::dbi::types
