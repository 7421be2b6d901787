// The project's JSON codec: records described with BOOST_DESCRIBE_STRUCT and
// their key table (fields.h) are written and read the way the stored
// documents, the web API and the peers expect them.
//
// Mapping of C++ types to JSON:
// clang-format off
//   bool, integers, enums (their number), float/double   -> JSON bool / number
//   std::string, std::string_view                        -> JSON string
//   Bytes (std::vector<std::uint8_t>)                    -> base64 string (standard alphabet, padded)
//   std::vector<T>                                       -> array; an empty vector is [] (never null)
//   std::optional<std::vector<T>>                        -> null when absent, else the array; this
//                                                           is how a record says "null when none"
//   std::optional<T>, std::shared_ptr<T>                 -> null when empty, else the value
//   std::map / std::unordered_map with string keys       -> object with keys in byte order
//   std::chrono::system_clock::time_point                -> RFC 3339 text in UTC with nanoseconds,
//                                                           trailing zeros dropped; the default
//                                                           time_point{} stands for the zero time
//                                                           and is written "0001-01-01T00:00:00Z"
//   std::chrono::duration                                -> integer nanoseconds
//   boost::json::value                                   -> as it is (a field of any type)
//   described structs                                    -> object, members in declaration order
//   types with ToJson()/FromJson() members (and Codable) -> whatever they write and read
// clang-format on
//
// Decoding reads into an existing object: absent keys keep the member, unknown
// keys are ignored, a key matches its member exactly or else without regard to
// ASCII case, JSON null leaves a plain value unchanged (and empties optionals,
// pointers, vectors and maps), and the first type error stops decoding, keeping
// what was decoded before it (a list being read is taken whole or not at all).
#pragma once

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "internal/common/jsoncodec/fields.h"
#include "internal/common/trace/error.h"

namespace orvo::common::jsoncodec {

namespace json = boost::json;

using Bytes = std::vector<std::uint8_t>;
using Time = std::chrono::system_clock::time_point;

// A value that writes and reads its own JSON form and may be held through a
// base pointer: the settings objects of plugins are of this kind.
class Codable {
 public:
  virtual ~Codable() = default;
  virtual json::value ToJson() const = 0;
  // Reads v into this object (absent keys keep their values).
  virtual orvo::Error FromJson(const json::value& v) = 0;
};

// The customisation point: any type with these members is written and read
// through them.
template <class T>
concept SelfEncoding = requires(const T& t) {
  { t.ToJson() } -> std::convertible_to<json::value>;
};
template <class T>
concept SelfDecoding = requires(T& t, const json::value& v) {
  { t.FromJson(v) } -> std::same_as<orvo::Error>;
};

// A JSON value of the wrong kind for its target. Struct and Field name the
// record and the key path where it happened, as the decoder of the stored
// documents has always reported it.
class UnmarshalTypeError : public ErrorValue {
 public:
  UnmarshalTypeError(std::string value, std::string type, std::string strct = {},
                     std::string field = {})
      : value_(std::move(value)),
        type_(std::move(type)),
        struct_(std::move(strct)),
        field_(std::move(field)) {}
  std::string Text() const override;
  const std::string& Value() const { return value_; }
  const std::string& Type() const { return type_; }
  const std::string& Struct() const { return struct_; }
  const std::string& Field() const { return field_; }

 private:
  std::string value_, type_, struct_, field_;
};

// Text helpers shared by the templates below and usable on their own.
std::string Base64Encode(std::span<const std::uint8_t> data);
orvo::Result<Bytes> Base64Decode(std::string_view text);
std::string FormatTime(Time t);
orvo::Result<Time> ParseTime(std::string_view text);

// Parses one JSON document (nothing but white space may follow it).
orvo::Result<json::value> Parse(std::string_view text);
// Writes a value compactly, or indented when indent is not empty: every
// nested line starts with prefix and one indent per level; the first line is
// not prefixed; empty arrays and objects stay "[]" and "{}".
orvo::Result<std::string> Serialize(const json::value& v, std::string_view prefix = {},
                                    std::string_view indent = {});

namespace detail {

struct DecodeCtx {
  std::vector<std::string_view> fields;
  std::string_view structName;
};

// "string", "number 1.5", "bool", "array", "object" as the type errors name
// the JSON side.
std::string KindText(const json::value& v);
// The record type's name as "package.Type" (the last namespace and the type).
std::string ClassName(const std::type_info& ti);
// The type's own name without package.
std::string ShortClassName(const std::type_info& ti);
orvo::Error TypeError(const json::value& v, std::string type, const DecodeCtx& ctx);
// Gives a context-free type error coming out of a self-decoding type the
// record and field where it sits.
orvo::Error AddContext(orvo::Error err, const DecodeCtx& ctx);
bool KeyEqualFold(std::string_view a, std::string_view b);

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};
template <class T>
struct IsTimePoint : std::false_type {};
template <class D>
struct IsTimePoint<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
constexpr bool IsBytes = std::is_same_v<T, Bytes>;
template <class T>
constexpr bool IsText = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;
template <class T>
constexpr bool IsDescribed = boost::describe::has_describe_members<T>::value;

template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public |
                                                         boost::describe::mod_inherited>;

// Type names as the type errors print them.
template <class T>
std::string GoTypeName() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, json::value>)
    return "interface {}";
  else if constexpr (std::is_integral_v<T>) {
    std::string n = std::is_signed_v<T> ? "int" : "uint";
    if constexpr (sizeof(T) == 1)
      return n + "8";
    else if constexpr (sizeof(T) == 2)
      return n + "16";
    else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, unsigned>)
      return n;
    else if constexpr (sizeof(T) == 4)
      return n + "32";
    else
      return n + "64";
  } else if constexpr (std::is_floating_point_v<T>)
    return sizeof(T) == 4 ? "float32" : "float64";
  else if constexpr (IsText<T>)
    return "string";
  else if constexpr (IsBytes<T>)
    return "[]uint8";
  else if constexpr (IsVector<T>::value)
    return "[]" + GoTypeName<typename T::value_type>();
  else if constexpr (IsOptional<T>::value) {
    if constexpr (IsVector<typename T::value_type>::value)
      return GoTypeName<typename T::value_type>();
    else
      return "*" + GoTypeName<typename T::value_type>();
  } else if constexpr (IsSharedPtr<T>::value)
    return "*" + GoTypeName<typename T::element_type>();
  else if constexpr (IsMap<T>::value)
    return "map[string]" + GoTypeName<typename T::mapped_type>();
  else if constexpr (IsTimePoint<T>::value)
    return "time.Time";
  else if constexpr (IsDuration<T>::value)
    return "time.Duration";
  else
    return ClassName(typeid(T));
}

// Go's notion of an empty value, for OmitEmpty members.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>)
    return v == T{};
  else if constexpr (IsText<T> || IsVector<T>::value || IsMap<T>::value)
    return v.empty();
  else if constexpr (IsOptional<T>::value) {
    if constexpr (IsVector<typename T::value_type>::value)
      return !v || v->empty();
    else
      return !v.has_value();
  } else if constexpr (IsSharedPtr<T>::value)
    return v == nullptr;
  else if constexpr (IsDuration<T>::value)
    return v.count() == 0;
  else if constexpr (std::is_same_v<T, json::value>)
    return v.is_null();
  else
    return false;  // records and times are never empty
}

template <class T>
void Encode(const T& v, json::value& out);
template <class T>
orvo::Error Decode(const json::value& in, T& v, DecodeCtx& ctx);

// One JSON key of a record, with its members flattened from inline records.
template <class T>
struct FieldEntry {
  std::string key;
  unsigned flags = 0;
  int depth = 0;
  std::function<void(const T&, json::object&)> encode;
  std::function<orvo::Error(T&, const json::value&, DecodeCtx&)> decode;
};

template <class T>
void CollectFields(std::vector<FieldEntry<T>>& out, int depth);

// True when every entry of the record's key table names one of its members,
// so that a misspelt entry fails to compile instead of being ignored.
template <class T>
consteval bool KeyTableNamesMembers() {
  for (const auto& f : FieldsOf<T>()) {
    bool found = false;
    boost::mp11::mp_for_each<Members<T>>([&](auto D) {
      if (std::string_view(decltype(D)::name) == f.member) found = true;
    });
    if (!found) return false;
  }
  return true;
}

template <class T>
const std::vector<FieldEntry<T>>& FieldTable() {
  static_assert(KeyTableNamesMembers<T>(), "the key table names a member the record lacks");
  static const std::vector<FieldEntry<T>> table = [] {
    std::vector<FieldEntry<T>> all;
    CollectFields<T>(all, 0);
    // A key taken twice: the shallower member wins, then the first declared.
    std::vector<FieldEntry<T>> kept;
    for (auto& f : all) {
      bool shadowed = false;
      for (auto& g : all)
        if (&g != &f && g.key == f.key && (g.depth < f.depth || (g.depth == f.depth && &g < &f)))
          shadowed = true;
      if (!shadowed) kept.push_back(f);
    }
    return kept;
  }();
  return table;
}

template <class T>
void CollectFields(std::vector<FieldEntry<T>>& out, int depth) {
  boost::mp11::mp_for_each<Members<T>>([&](auto D) {
    using Desc = decltype(D);
    constexpr FieldSpec field = FieldFor<T>(Desc::name);
    constexpr auto ptr = Desc::pointer;
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*ptr)>;
    if constexpr (field.flags & Skip) {
      return;
    } else if constexpr (field.flags & Inline) {
      static_assert(IsDescribed<M>, "an inline member must be a described record");
      for (auto& inner : FieldTable<M>()) {
        FieldEntry<T> e;
        e.key = inner.key;
        e.flags = inner.flags;
        e.depth = depth + 1 + inner.depth;
        // The member pointer is a constant of the descriptor type, named
        // rather than captured (clang finds such a capture needless).
        e.encode = [enc = inner.encode](const T& t, json::object& o) {
          enc(t.*Desc::pointer, o);
        };
        e.decode = [dec = inner.decode](T& t, const json::value& v, DecodeCtx& ctx) {
          return dec(t.*Desc::pointer, v, ctx);
        };
        out.push_back(std::move(e));
      }
    } else {
      FieldEntry<T> e;
      e.key = std::string(JsonKey<T>(Desc::name));
      e.flags = field.flags;
      e.depth = depth;
      e.encode = [key = e.key, omit = (field.flags & OmitEmpty) != 0](const T& t,
                                                                      json::object& o) {
        if (omit && IsEmpty(t.*Desc::pointer)) return;
        Encode(t.*Desc::pointer, o[key]);
      };
      e.decode = [](T& t, const json::value& v, DecodeCtx& ctx) {
        std::string_view saved = ctx.structName;
        static const std::string name = ShortClassName(typeid(T));
        ctx.structName = name;
        auto err = Decode(v, t.*Desc::pointer, ctx);
        ctx.structName = saved;
        return err;
      };
      out.push_back(std::move(e));
    }
  });
}

template <class T>
void EncodeStruct(const T& v, json::value& out) {
  json::object& o = out.emplace_object();
  for (auto& f : FieldTable<T>()) f.encode(v, o);
}

template <class T>
orvo::Error DecodeStruct(const json::value& in, T& v, DecodeCtx& ctx) {
  if (in.is_null()) return {};
  if (!in.is_object()) return TypeError(in, GoTypeName<T>(), ctx);
  const auto& table = FieldTable<T>();
  for (const auto& kv : in.as_object()) {
    std::string_view key = kv.key();
    const FieldEntry<T>* found = nullptr;
    for (auto& f : table)
      if (f.key == key) {
        found = &f;
        break;
      }
    if (!found)
      for (auto& f : table)
        if (KeyEqualFold(f.key, key)) {
          found = &f;
          break;
        }
    if (!found) continue;
    ctx.fields.push_back(found->key);
    auto err = found->decode(v, kv.value(), ctx);
    ctx.fields.pop_back();
    if (err) return err;
  }
  return {};
}

template <class T>
void Encode(const T& v, json::value& out) {
  if constexpr (SelfEncoding<T>) {
    out = v.ToJson();
  } else if constexpr (std::is_same_v<T, json::value>) {
    out = v;
  } else if constexpr (std::is_same_v<T, bool>) {
    out = v;
  } else if constexpr (std::is_enum_v<T>) {
    Encode(static_cast<std::underlying_type_t<T>>(v), out);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>)
      out = static_cast<std::int64_t>(v);
    else
      out = static_cast<std::uint64_t>(v);
  } else if constexpr (std::is_same_v<T, float>) {
    // The double nearest to the float's shortest text, so that 0.1f is
    // written as 0.1.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out = std::strtod(std::string(buf, r.ptr).c_str(), nullptr);
  } else if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<double>(v);
  } else if constexpr (IsText<T>) {
    out = json::string(v.data(), v.size());
  } else if constexpr (IsBytes<T>) {
    out = Base64Encode(v);
  } else if constexpr (IsVector<T>::value) {
    json::array& a = out.emplace_array();
    a.reserve(v.size());
    for (const auto& item : v) Encode(item, a.emplace_back(nullptr));
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (v)
      Encode(*v, out);
    else
      out = nullptr;
  } else if constexpr (IsMap<T>::value) {
    json::object& o = out.emplace_object();
    if constexpr (requires { v.key_comp(); }) {
      for (const auto& [k, item] : v) Encode(item, o[k]);
    } else {
      std::vector<const typename T::value_type*> sorted;
      for (const auto& kv : v) sorted.push_back(&kv);
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      for (auto* kv : sorted) Encode(kv->second, o[kv->first]);
    }
  } else if constexpr (IsTimePoint<T>::value) {
    out = FormatTime(std::chrono::time_point_cast<Time::duration>(v));
  } else if constexpr (IsDuration<T>::value) {
    out =
        static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (IsDescribed<T>) {
    EncodeStruct(v, out);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <class T>
orvo::Error DecodeInteger(const json::value& in, T& v, const DecodeCtx& ctx) {
  if (in.is_int64()) {
    std::int64_t n = in.get_int64();
    if constexpr (std::is_signed_v<T>) {
      if (n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max()) {
        v = static_cast<T>(n);
        return {};
      }
    } else if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max()) {
      v = static_cast<T>(n);
      return {};
    }
  } else if (in.is_uint64()) {
    std::uint64_t n = in.get_uint64();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      v = static_cast<T>(n);
      return {};
    }
  }
  return TypeError(in, GoTypeName<T>(), ctx);
}

template <class T>
orvo::Error Decode(const json::value& in, T& v, DecodeCtx& ctx) {
  if constexpr (SelfDecoding<T>) {
    return AddContext(v.FromJson(in), ctx);
  } else if constexpr (std::is_same_v<T, json::value>) {
    v = in;
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (in.is_null()) {
      v.reset();
      return {};
    }
    if (!v) v.emplace();
    return Decode(in, *v, ctx);
  } else if constexpr (IsSharedPtr<T>::value) {
    using E = typename T::element_type;
    if (in.is_null()) {
      v.reset();
      return {};
    }
    if (!v) {
      if constexpr (std::is_abstract_v<E>)
        return TypeError(in, GoTypeName<T>(), ctx);
      else
        v = std::make_shared<E>();
    }
    return Decode(in, *v, ctx);
  } else if (in.is_null()) {
    // null means "not present": plain values stay, collections empty.
    if constexpr (IsVector<T>::value || IsMap<T>::value) v.clear();
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!in.is_bool()) return TypeError(in, GoTypeName<T>(), ctx);
    v = in.get_bool();
    return {};
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> n{};
    if (auto err = DecodeInteger(in, n, ctx)) return err;
    v = static_cast<T>(n);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    return DecodeInteger(in, v, ctx);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!in.is_number()) return TypeError(in, GoTypeName<T>(), ctx);
    v = static_cast<T>(in.to_number<double>());
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!in.is_string()) return TypeError(in, GoTypeName<T>(), ctx);
    v.assign(in.get_string().data(), in.get_string().size());
    return {};
  } else if constexpr (IsBytes<T>) {
    if (!in.is_string()) return TypeError(in, GoTypeName<T>(), ctx);
    auto b = Base64Decode(std::string_view(in.get_string()));
    if (!b) return b.error();
    v = std::move(*b);
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (!in.is_array()) return TypeError(in, GoTypeName<T>(), ctx);
    T items;
    items.reserve(in.get_array().size());
    for (const auto& e : in.get_array()) {
      if (auto err = Decode(e, items.emplace_back(), ctx)) return err;
    }
    v = std::move(items);
    return {};
  } else if constexpr (IsMap<T>::value) {
    if (!in.is_object()) return TypeError(in, GoTypeName<T>(), ctx);
    for (const auto& kv : in.get_object()) {
      typename T::mapped_type item{};
      if (auto err = Decode(kv.value(), item, ctx)) return err;
      v[std::string(kv.key())] = std::move(item);
    }
    return {};
  } else if constexpr (IsTimePoint<T>::value) {
    if (!in.is_string()) return orvo::NewError("Time.UnmarshalJSON: input is not a JSON string");
    auto t = ParseTime(std::string_view(in.get_string()));
    if (!t) return t.error();
    v = std::chrono::time_point_cast<typename T::duration>(*t);
    return {};
  } else if constexpr (IsDuration<T>::value) {
    std::int64_t n = 0;
    if (auto err = DecodeInteger(in, n, ctx)) return err;
    v = std::chrono::duration_cast<T>(std::chrono::nanoseconds(n));
    return {};
  } else if constexpr (IsDescribed<T>) {
    return DecodeStruct(in, v, ctx);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

}  // namespace detail

// The JSON form of v as a value.
template <class T>
json::value ToValue(const T& v) {
  json::value out;
  detail::Encode(v, out);
  return out;
}

// Reads a parsed JSON value into the existing v.
template <class T>
orvo::Error FromValue(const json::value& in, T& v) {
  detail::DecodeCtx ctx;
  return detail::Decode(in, v, ctx);
}

// The described record's own form, for types that write their JSON through
// ToJson()/FromJson() but want the record encoding inside them.
template <class T>
json::value StructToValue(const T& v) {
  json::value out;
  detail::EncodeStruct(v, out);
  return out;
}
template <class T>
orvo::Error StructFromValue(const json::value& in, T& v) {
  detail::DecodeCtx ctx;
  return detail::DecodeStruct(in, v, ctx);
}

// The Codable form of a described record D: it writes and reads itself as
// the record. Settings objects of plugins derive from it.
template <class D>
class CodableRecord : public Codable {
 public:
  json::value ToJson() const override { return StructToValue(static_cast<const D&>(*this)); }
  orvo::Error FromJson(const json::value& v) override {
    return StructFromValue(v, static_cast<D&>(*this));
  }
};

// Compact text of v.
template <class T>
orvo::Result<std::string> Marshal(const T& v) {
  return Serialize(ToValue(v));
}

// Indented text of v (two spaces for the settings document, a tab for cfg.gob).
template <class T>
orvo::Result<std::string> MarshalIndent(const T& v, std::string_view prefix,
                                        std::string_view indent) {
  return Serialize(ToValue(v), prefix, indent);
}

// Parses data and reads it into the existing v. A syntax error changes nothing.
template <class T>
orvo::Error Unmarshal(std::string_view data, T& v) {
  auto parsed = Parse(data);
  if (!parsed) return parsed.error();
  return FromValue(*parsed, v);
}

}  // namespace orvo::common::jsoncodec
