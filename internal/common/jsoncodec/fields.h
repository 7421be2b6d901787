// The per-type key table of a described record: where a member's JSON key or
// database column differs from its name, or the member is omitted when empty,
// never written, or flattened into its parent. Members not named in the table
// use their own name for both.
//
//   struct Cfg { std::string Version; std::string NodeID; };
//   BOOST_DESCRIBE_STRUCT(Cfg, (), (Version, NodeID))
//   ORVO_FIELDS(Cfg, {"NodeID", "nodeId", "node_id", jsoncodec::OmitEmpty})
//
// ORVO_FIELDS goes in the namespace of the record, after its description;
// the JSON codec and the database row mapping find it by argument-dependent
// lookup.
#pragma once

#include <array>
#include <string_view>

namespace orvo::common::jsoncodec {

enum FieldFlags : unsigned {
  None = 0,
  OmitEmpty = 1u << 0,  // JSON: left out when empty/zero (Go's ",omitempty")
  Skip = 1u << 1,       // JSON: never read nor written (Go's "-")
  Inline = 1u << 2,     // JSON: an embedded record whose members stand in the parent
  DbSkip = 1u << 3,     // rows: no column
};

struct FieldSpec {
  std::string_view member;
  std::string_view json;  // empty: the member name
  std::string_view db;    // empty: the member name
  unsigned flags = None;
};

// The table of a type that has none.
inline constexpr std::array<FieldSpec, 0> OrvoFieldsNone{};

template <class T>
constexpr auto FieldsOf() {
  if constexpr (requires { OrvoFields(static_cast<const T*>(nullptr)); })
    return OrvoFields(static_cast<const T*>(nullptr));
  else
    return OrvoFieldsNone;
}

// The entry of a member, or one with the defaults when the table does not name it.
template <class T>
constexpr FieldSpec FieldFor(std::string_view member) {
  for (const auto& f : FieldsOf<T>())
    if (f.member == member) return f;
  return FieldSpec{member, {}, {}, None};
}

template <class T>
constexpr std::string_view JsonKey(std::string_view member) {
  auto f = FieldFor<T>(member);
  return f.json.empty() ? member : f.json;
}

template <class T>
constexpr std::string_view DbKey(std::string_view member) {
  auto f = FieldFor<T>(member);
  return f.db.empty() ? member : f.db;
}

}  // namespace orvo::common::jsoncodec

#define ORVO_FIELDS(Type, ...)                                                                 \
  inline constexpr auto OrvoFields(const Type*) {                                              \
    return std::array<::orvo::common::jsoncodec::FieldSpec,                                    \
                      std::initializer_list<::orvo::common::jsoncodec::FieldSpec>{__VA_ARGS__} \
                          .size()>{{__VA_ARGS__}};                                             \
  }
