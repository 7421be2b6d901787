// Compiled regular expressions (PCRE2, in UTF-8 mode, "$" only at the end
// of the text) and the named-group matching the parsers use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/common/trace/error.h"

namespace orvo::common::helpers {

class Regex {
 public:
  static orvo::Result<Regex> Compile(std::string_view pattern);
  // For expressions written in the code: a bad one raises a fault.
  static Regex MustCompile(std::string_view pattern);

  bool MatchString(std::string_view text) const;

  // The byte ranges of the whole match and of every group, at or after
  // start; a group that did not take part is (npos, npos). Empty when
  // nothing matches.
  std::vector<std::pair<size_t, size_t>> FindSubmatchIndex(std::string_view text,
                                                           size_t start = 0) const;
  // The names of the groups by number; "" for the whole match and for
  // groups without a name.
  const std::vector<std::string>& SubexpNames() const;

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

using GroupMap = std::unordered_map<std::string, std::string>;

// For the first match: each group name to the text it matched. Groups
// without a name (and the whole match) go under "", the last one winning; a
// group that did not take part maps to "". Empty when nothing matches.
GroupMap ReGroupsToMap(const Regex& re, std::string_view text);
// The same for every match, left to right, not overlapping.
std::vector<GroupMap> ReGroupsToMapMultiple(const Regex& re, std::string_view text);

}  // namespace orvo::common::helpers
