/*
 * Searches, joins, trims and changes the case of texts and lists of texts. Functions that alter a
 * list return a new one; the case functions go through StringSliceFuncMap, and the functions that
 * take out blanks share NoBlanks.
 */
#include "internal/common/helpers/strings.h"

#include <algorithm>

#include "internal/common/util/text.h"

namespace orvo::common::helpers {

namespace {
// Only the space character is removed from the inside, after white space of other kinds has been
// trimmed off the ends: a, space, tab, space, b keeps its tab.
std::string NoBlanks(std::string_view s) {
  std::string out(util::TrimSpace(s));
  out.erase(std::remove(out.begin(), out.end(), ' '), out.end());
  return out;
}
}  // namespace

bool StringSliceContains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// list is the function's own copy, so a caller may move its list in to save copying.
std::vector<std::string> StringSliceExtend(std::vector<std::string> list,
                                           const std::vector<std::string>& other) {
  list.insert(list.end(), other.begin(), other.end());
  return list;
}

std::vector<std::string> StringSliceToLower(const std::vector<std::string>& list) {
  return StringSliceFuncMap([](const std::string& s) { return util::ToLower(s); }, list);
}

std::vector<std::string> StringSliceToUpper(const std::vector<std::string>& list) {
  return StringSliceFuncMap([](const std::string& s) { return util::ToUpper(s); }, list);
}

std::vector<std::string> StringSliceWoEmpty(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    std::string_view t = util::TrimSpace(s);
    // Tested after trimming, so an item of white space alone is dropped too.
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> StringSliceNoSpaces(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    std::string t = NoBlanks(s);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::string StringToNoEmptyLower(std::string_view s) { return util::ToLower(NoBlanks(s)); }

}  // namespace orvo::common::helpers
