/*
 * Turns a size text into a number of bytes: ParseRuleSizeStr cuts off a unit letter, lets Atoi
 * read the rest and multiplies. Failures come back in the Result, with the offending text quoted.
 */
#include "internal/types/rule_size.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"

namespace orvo::types {

orvo::Result<std::int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  const char* why = nullptr;
  std::int64_t v = 0;
  // This check has to come first, since from_chars stops quietly at a foreign character and would
  // read "12x" as 12.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    why = "invalid syntax";
  } else {
    // The sign goes with the digits, so the most negative number reads too.
    std::string_view signedDigits = s[0] == '+' ? digits : s;
    auto [end, ec] =
        std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), v);
    if (ec == std::errc::result_out_of_range) why = "value out of range";
  }
  if (why)
    return Fail(common::trace::Error(
        fmt::format("strconv.Atoi: parsing {}: {}", common::util::GoQuote(s), why)));
  return v;
}

orvo::Result<std::int64_t> ParseRuleSizeStr(std::string_view s) {
  std::int64_t unit = 1;
  std::string_view number = s;
  if (!s.empty()) {
    char last = s.back();
    if (last == 'k' || last == 'K') unit = 1024;
    if (last == 'm' || last == 'M') unit = 1048576;
    if (unit != 1) number.remove_suffix(1);
  }
  auto n = Atoi(number);
  if (!n) return common::trace::Failure(n);
  // Dividing the limits avoids an overflowing multiplication. For "k" the largest number is
  // 9223372036854775807 / 1024 = 9007199254740991, so 9007199254740992k is refused.
  if (*n > std::numeric_limits<std::int64_t>::max() / unit ||
      *n < std::numeric_limits<std::int64_t>::min() / unit)
    return Fail(
        common::trace::Error(fmt::format("size {} is out of range", common::util::GoQuote(s))));
  return *n * unit;
}

}  // namespace orvo::types
