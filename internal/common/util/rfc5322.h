// The date-time of mail header fields (RFC 5322 section 3.3) as the server
// writes it: "Tue, 03 Dec 2024 10:15:00 +0300".
#pragma once

#include <chrono>
#include <string>

namespace orvo::common::util {

// Whole seconds at the given offset from UTC, English day and month names
// whatever the locale.
std::string FormatRFC5322(std::chrono::system_clock::time_point t, std::chrono::seconds offset);
// The same in the server's local time zone.
std::string FormatRFC5322Local(std::chrono::system_clock::time_point t);

}  // namespace orvo::common::util
