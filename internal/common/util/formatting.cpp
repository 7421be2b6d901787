/*
 * Small text and time conversions that keep no state between calls.
 */
#include "internal/common/util/formatting.h"

#include <cstdlib>

namespace orvo::common::util {

std::string EscapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool escaped = false;
  for (char c : s) {
    if (c == '"' && !escaped) out += '\\';
    out += c;
    // A backslash that is itself escaped does not escape what follows, so a quote after two
    // backslashes still gets its own.
    escaped = c == '\\' && !escaped;
  }
  return out;
}

std::chrono::system_clock::time_point BoD(std::chrono::system_clock::time_point t,
                                          std::chrono::seconds offset) {
  auto local = t + offset;
  // The day is cut in local time and then shifted back: 22:30 UTC at +3 h is 01:30 the next day,
  // which gives 21:00 UTC.
  auto day = std::chrono::floor<std::chrono::days>(local);
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(day) - offset;
}

std::string ConvertIntTzToString(int hours) {
  std::string out = hours < 0 ? "-" : "+";
  int mag = std::abs(hours);
  if (mag < 10) out += '0';
  return out + std::to_string(mag);
}

}  // namespace orvo::common::util
