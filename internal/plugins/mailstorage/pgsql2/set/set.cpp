/*
 * Turns message-set text into numbers and ranges, and those into an SQL condition; a separate
 * function writes ids back as set text. The set is split at commas and each piece at its colon,
 * and a piece that does not read is skipped without stopping the rest. Client text stays out of
 * the SQL, which is built from the parsed integers.
 */
#include "internal/plugins/mailstorage/pgsql2/set/set.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/common/journal/journal.h"
#include "internal/common/util/text.h"

namespace orvo::plugins::mailstorage::pgsql2::set {

namespace {

// Empty pieces are kept, so "1,,2" gives three and "" gives one. The pieces are views into the
// caller's text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// A decimal number without sign or blanks, or "*" for maxNum. The reason
// a piece does not read goes to the debug log in the usual wording of a
// number parser.
std::optional<std::uint64_t> ReadNumber(std::string_view s, std::uint64_t maxNum) {
  if (s == "*") return maxNum;
  const char* why = s.empty() ? "invalid syntax" : nullptr;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < s.size() && !why; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      why = "invalid syntax";
      break;
    }
    auto d = static_cast<std::uint64_t>(s[i] - '0');
    // Tests before multiplying, since the product would wrap: after 1844674407370955161 a digit 5
    // still fits and a 6 does not.
    if (v > (UINT64_MAX - d) / 10) why = "value out of range";
    v = v * 10 + d;
  }
  if (!why) return v;
  common::journal::Debug(
      fmt::format("strconv.ParseUint: parsing {}: {}", common::util::GoQuote(s), why));
  return std::nullopt;
}

}  // namespace

ConditionGenerator NewConditionGenerator(const common::Context& /*ctx*/, std::string_view numset,
                                         std::uint64_t maxNum, bool uid) {
  ConditionGenerator g;
  g.uid = uid;
  // Returns before reading, so an empty folder logs nothing even for malformed text.
  if (maxNum == 0) return g;
  for (std::string_view piece : Split(numset, ',')) {
    auto sides = Split(piece, ':');
    if (sides.size() == 1) {
      auto n = ReadNumber(sides[0], maxNum);
      if (n && *n <= maxNum) g.nums.push_back(*n);
    } else if (sides.size() == 2) {
      auto a = ReadNumber(sides[0], maxNum);
      if (!a) continue;
      auto b = ReadNumber(sides[1], maxNum);
      if (!b) continue;
      // Ordering comes before the cut. With maxNum 50, cutting 100:200 first would give 50:100 and
      // select message 50.
      auto [start, end] = std::minmax(*a, *b);
      g.ranges.emplace_back(start, std::min(end, maxNum));
    }
    // 1:2:3 and longer are not a piece of a set.
  }
  return g;
}

std::string ConditionGenerator::Condition() const {
  const char* col = uid ? "uid" : "num";
  std::vector<std::string> parts;
  if (!nums.empty()) parts.push_back(fmt::format("(m.{} in ({}))", col, fmt::join(nums, ", ")));
  for (const auto& [start, end] : ranges)
    parts.push_back(fmt::format("((m.{0} >= {1}) and (m.{0} <= {2}))", col, start, end));
  // With no parts this yields "()", which must stay equal to EmptyCondition.
  return fmt::format("({})", fmt::join(parts, " or "));
}

std::string IDs2Set(std::vector<std::uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::string> runs;
  for (std::size_t i = 0; i < ids.size();) {
    std::size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    runs.push_back(j == i ? fmt::format("{}", ids[i]) : fmt::format("{}:{}", ids[i], ids[j]));
    i = j + 1;
  }
  return fmt::format("{}", fmt::join(runs, ","));
}

}  // namespace orvo::plugins::mailstorage::pgsql2::set
