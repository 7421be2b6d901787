// Operations on texts and lists of texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/common/helpers/maps/maps.h"
#include "internal/common/helpers/sets/sets.h"

namespace orvo::common::helpers {

using StringSet = sets::Set<std::string>;
inline StringSet NewStringSet() { return StringSet(); }

bool StringSliceContains(const std::vector<std::string>& list, std::string_view s);
// list with the items of other appended.
std::vector<std::string> StringSliceExtend(std::vector<std::string> list,
                                           const std::vector<std::string>& other);

template <class F>
std::vector<std::string> StringSliceFilter(F test, const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : list)
    if (test(s)) out.push_back(s);
  return out;
}

template <class F>
std::vector<std::string> StringSliceFuncMap(F fn, const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(fn(s));
  return out;
}

// Unicode case mapping of every item.
std::vector<std::string> StringSliceToLower(const std::vector<std::string>& list);
std::vector<std::string> StringSliceToUpper(const std::vector<std::string>& list);

// The keys in no defined order.
template <class Map>
std::vector<std::string> StringStringMapKeys(const Map& m) {
  return maps::Keys(m);
}

// Every item trimmed of white space at both ends; items left empty dropped.
std::vector<std::string> StringSliceWoEmpty(const std::vector<std::string>& list);
// Every item trimmed of white space, then without any blank (tabs inside
// stay); items left empty dropped.
std::vector<std::string> StringSliceNoSpaces(const std::vector<std::string>& list);
// Trimmed of white space, without any blank, lower-cased.
std::string StringToNoEmptyLower(std::string_view s);

template <class T>
T If(bool cond, T a, T b) {
  return cond ? std::move(a) : std::move(b);
}

}  // namespace orvo::common::helpers
