// RFC 3339 times as the stored documents and the JSON API write them:
// "2006-01-02T15:04:05Z07:00", optionally with nanoseconds. Instants are
// std::chrono::system_clock::time_point, exact to the nanosecond.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/common/trace/error.h"

namespace orvo::common::util {

using TimePoint = std::chrono::system_clock::time_point;

// The offset of the server's local time zone from UTC at t.
std::chrono::seconds LocalOffset(TimePoint t);

// Whole seconds, at the given offset from UTC ("Z" for a zero offset).
std::string FormatRFC3339(TimePoint t, std::chrono::seconds offset = {});
// With the fraction of the second, trailing zeros dropped, none at all for a
// whole second (Go's RFC3339Nano).
std::string FormatRFC3339Nano(TimePoint t, std::chrono::seconds offset = {});

struct ParsedTime {
  TimePoint time;
  std::chrono::seconds offset;  // as written in the text
};

// Reads either form; a fraction may have any number of digits (nanoseconds
// are kept, further digits dropped). Errors read like Go's time.Parse.
orvo::Result<ParsedTime> ParseRFC3339(std::string_view s);

}  // namespace orvo::common::util
