/*
 * Supplies the Russian permission texts and the JSON conversion of the script contexts. ToJson and
 * FromJson mirror each other: numeric identifiers become text keys and are parsed back, while the
 * inner maps go through the general codec.
 */
#include "internal/types/groupware.h"

#include <algorithm>
#include <charconv>

#include "internal/common/trace/trace.h"

namespace orvo::types {

namespace {

std::string PermissionDesc(std::string_view p) {
  if (p == "all") return "Полный";
  if (p == "read") return "Только чтение";
  return {};
}

}  // namespace

std::string GetCalsPermissionDesc(std::string_view p) { return PermissionDesc(p); }
std::string GetBooksPermissionDesc(std::string_view p) { return PermissionDesc(p); }

boost::json::value ResourcesScriptsContexts::ToJson() const {
  // Keys in byte order of their text, as for every other map.
  std::vector<std::pair<std::string, const mapped_type*>> entries;
  // Only pointers to the inner maps are collected; they stay valid because the map is not changed
  // before they are used.
  for (const auto& [id, values] : *this) entries.emplace_back(std::to_string(id), &values);
  // The map runs in numeric order, 3 before 12, but as text "12" sorts before "3". The JSON object
  // keeps insertion order, so sorting must come first.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  boost::json::object out;
  for (const auto& [key, values] : entries) out[key] = common::jsoncodec::ToValue(*values);
  return out;
}

orvo::Error ResourcesScriptsContexts::FromJson(const boost::json::value& v) {
  if (v.is_null()) {
    clear();
    return {};
  }
  if (!v.is_object())
    return Error(std::make_shared<common::jsoncodec::UnmarshalTypeError>(
        common::jsoncodec::detail::KindText(v), "map[int64]map[string]interface {}"));
  for (const auto& kv : v.as_object()) {
    std::string_view key = kv.key();
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    // The whole key must be a number within int64: "x", an empty key and "12x" all fail, the last
    // because parsing stops before the end.
    if (ec != std::errc() || end != key.data() + key.size())
      return Error(std::make_shared<common::jsoncodec::UnmarshalTypeError>(
          fmt::format("number {}", key), "int64"));
    auto& values = (*this)[id];
    if (auto err = common::jsoncodec::FromValue(kv.value(), values)) return err;
  }
  return {};
}

}  // namespace orvo::types
