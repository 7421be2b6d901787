// The mapping between element records and XML. A record names its element
// (`static inline const Name XMLName`) and lists its fields once, in order
// (`static constexpr auto XMLFields()`), each as
//   Child(&T::m, "local")          a child element; written in the record's
//                                  namespace, matched on input by local name
//   OptionalChild(&T::m, "local")  the same, left out when empty
//   ChildNS(&T::m, "ns", "local")  a child element of its own namespace
//   Text(&T::m)                    the character data of the element
//   Any(&T::m)                     every other child element, captured
// Field values are texts, 64-bit integers, value types with a text form
// (MarshalText/UnmarshalText), Empty (an element without content), other
// records, and std::optional or std::vector of these.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "internal/common/util/text.h"
#include "internal/engines/web/dav/webdav/internal/xml.h"

namespace orvo::engines::web::dav::webdav::internal {

// An element that is present or not and has no content.
struct Empty {
  bool operator==(const Empty&) const = default;
};

template <class C, class M>
struct ChildField {
  M C::*member;
  std::string_view space;
  std::string_view local;
  bool omitEmpty;
};
template <class C, class M>
struct TextField {
  M C::*member;
};
template <class C, class M>
struct AnyField {
  M C::*member;
};

template <class C, class M>
constexpr ChildField<C, M> Child(M C::*m, std::string_view local) {
  return {m, {}, local, false};
}
template <class C, class M>
constexpr ChildField<C, M> OptionalChild(M C::*m, std::string_view local) {
  return {m, {}, local, true};
}
template <class C, class M>
constexpr ChildField<C, M> ChildNS(M C::*m, std::string_view space, std::string_view local,
                                   bool omitEmpty = false) {
  return {m, space, local, omitEmpty};
}
template <class C, class M>
constexpr TextField<C, M> Text(M C::*m) {
  return {m};
}
template <class C, class M>
constexpr AnyField<C, M> Any(M C::*m) {
  return {m};
}

template <class T>
concept Record = requires {
  { T::XMLName } -> std::convertible_to<const Name&>;
  T::XMLFields();
};

template <class T>
concept TextValue = requires(const T& t, T& m, std::string_view s) {
  { t.MarshalText() } -> std::convertible_to<std::string>;
  { m.UnmarshalText(s) } -> std::same_as<orvo::Error>;
};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The kind of a field descriptor, whatever record declared the member (a
// record may list members of a base record).
template <class F>
struct IsTextField : std::false_type {};
template <class C, class M>
struct IsTextField<TextField<C, M>> : std::true_type {};
template <class F>
struct IsAnyField : std::false_type {};
template <class C, class M>
struct IsAnyField<AnyField<C, M>> : std::true_type {};

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return v.empty();
  else if constexpr (IsVector<T>::value)
    return v.empty();
  else if constexpr (IsOptional<T>::value)
    return !v.has_value();
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return v == 0;
  else
    return false;
}

// The character data directly inside an element (not that of its children).
inline std::string DirectText(const RawXMLValue& e) { return CharText(e); }

template <class T>
std::string TextOf(const T& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return v;
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return std::to_string(v);
  else
    return v.MarshalText();
}

template <class T>
orvo::Error FromText(std::string_view s, T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    v = std::string(s);
    return nullptr;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    std::string_view t = common::util::TrimSpace(s);
    std::string_view digits = !t.empty() && t[0] == '+' ? t.substr(1) : t;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || (digits.size() != t.size() && digits[0] == '-') ||
        ec == std::errc::invalid_argument || p != digits.data() + digits.size())
      return Wrapf("strconv.ParseInt: parsing {}: invalid syntax", common::util::GoQuote(t));
    if (ec == std::errc::result_out_of_range)
      return Wrapf("strconv.ParseInt: parsing {}: value out of range", common::util::GoQuote(t));
    return nullptr;
  } else {
    return v.UnmarshalText(s);
  }
}

template <class T>
orvo::Error EncodeNamed(Encoder& enc, const Name& name, const T& v);

template <class T>
orvo::Error EncodeContent(Encoder& enc, const Name& self, const T& v) {
  if constexpr (Record<T>) {
    orvo::Error err;
    auto one = [&](const auto& f) {
      if (err) return;
      using F = std::decay_t<decltype(f)>;
      const auto& m = v.*(f.member);
      if constexpr (requires { f.local; }) {
        if (f.omitEmpty && IsEmptyValue(m)) return;
        Name child{std::string(f.space.empty() ? std::string_view(self.Space) : f.space),
                   std::string(f.local)};
        err = EncodeNamed(enc, child, m);
      } else if constexpr (IsTextField<F>::value) {
        err = enc.EncodeToken(CharData{TextOf(m)});
      } else {
        if constexpr (IsVector<std::decay_t<decltype(m)>>::value) {
          for (const auto& r : m)
            if (!err) err = r.MarshalXML(enc);
        } else {
          err = m.MarshalXML(enc);
        }
      }
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, T::XMLFields());
    return err;
  } else if constexpr (std::is_same_v<T, Empty>) {
    return nullptr;
  } else {
    return enc.EncodeToken(CharData{TextOf(v)});
  }
}

template <class T>
orvo::Error EncodeNamed(Encoder& enc, const Name& name, const T& v) {
  if constexpr (IsVector<T>::value) {
    for (const auto& x : v)
      if (auto err = EncodeNamed(enc, name, x)) return err;
    return nullptr;
  } else if constexpr (IsOptional<T>::value) {
    return v ? EncodeNamed(enc, name, *v) : nullptr;
  } else {
    if (auto err = enc.EncodeToken(StartElement{name, {}})) return err;
    if (auto err = EncodeContent(enc, name, v)) return err;
    return enc.EncodeToken(EndElement{name});
  }
}

template <class T>
orvo::Error DecodeContent(const RawXMLValue& e, T& v);

template <class T>
orvo::Error DecodeFields(const RawXMLValue& e, T& v) {
  ChildCursor cursor(e);
  while (auto next = cursor.Next()) {
    const RawXMLValue& c = *next;
    auto name = c.XMLName();
    if (!name) continue;
    bool matched = false;
    orvo::Error err;
    auto child = [&](const auto& f) {
      if constexpr (requires { f.local; }) {
        if (matched || name->Local != f.local || (!f.space.empty() && name->Space != f.space))
          return;
        matched = true;
        err = DecodeContent(c, v.*(f.member));
      }
    };
    std::apply([&](const auto&... f) { (child(f), ...); }, T::XMLFields());
    auto any = [&](const auto& f) {
      using F = std::decay_t<decltype(f)>;
      using M = std::decay_t<decltype(v.*(f.member))>;
      if constexpr (IsAnyField<F>::value) {
        if (matched) return;
        matched = true;
        if constexpr (IsVector<M>::value)
          (v.*(f.member)).push_back(c);
        else
          v.*(f.member) = c;
      }
    };
    std::apply([&](const auto&... f) { (any(f), ...); }, T::XMLFields());
    if (err) return err;
  }
  orvo::Error err;
  auto text = [&](const auto& f) {
    using F = std::decay_t<decltype(f)>;
    if constexpr (IsTextField<F>::value)
      if (!err) err = FromText(DirectText(e), v.*(f.member));
  };
  std::apply([&](const auto&... f) { (text(f), ...); }, T::XMLFields());
  return err;
}

template <class T>
orvo::Error DecodeContent(const RawXMLValue& e, T& v) {
  if constexpr (IsVector<T>::value) {
    v.emplace_back();
    return DecodeContent(e, v.back());
  } else if constexpr (IsOptional<T>::value) {
    v.emplace();
    return DecodeContent(e, *v);
  } else if constexpr (Record<T>) {
    return DecodeFields(e, v);
  } else if constexpr (std::is_same_v<T, Empty>) {
    return nullptr;
  } else {
    return FromText(DirectText(e), v);
  }
}

}  // namespace detail

// Writes the record as its own element.
template <Record T>
orvo::Error EncodeElement(Encoder& enc, const T& v) {
  return detail::EncodeNamed(enc, T::XMLName, v);
}

// Reads a captured element into the record; the element must bear the
// record's name.
template <Record T>
orvo::Error DecodeElement(const RawXMLValue& e, T& v) {
  auto name = e.XMLName();
  if (!name) return NewError("EOF");
  const Name& want = T::XMLName;
  if (name->Local != want.Local)
    return Wrapf("expected element type <{}> but have <{}>", want.Local, name->Local);
  if (!want.Space.empty() && name->Space != want.Space) {
    if (name->Space.empty())
      return Wrapf("expected element <{}> in name space {} but have no name space", want.Local,
                   want.Space);
    return Wrapf("expected element <{}> in name space {} but have {}", want.Local, want.Space,
                 name->Space);
  }
  return detail::DecodeFields(e, v);
}

template <class T>
orvo::Error RawXMLValue::Decode(T& v) const {
  auto reader = TokenReader();
  if (!reader) return reader.error();
  return DecodeElement(*this, v);
}

// A marshal-only raw value of the record.
template <Record T>
RawXMLValue EncodeRawXMLElement(T v) {
  return RawXMLValue::MarshalOnly(
      [v = std::move(v)](Encoder& enc) { return EncodeElement(enc, v); });
}

}  // namespace orvo::engines::web::dav::webdav::internal
