// Small formatting functions of the mail and calendar paths.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orvo::common::util {

// A backslash before every double quote that is not already escaped.
std::string EscapeQuotes(std::string_view s);

// Midnight at the start of t's calendar day at the given offset from UTC.
std::chrono::system_clock::time_point BoD(std::chrono::system_clock::time_point t,
                                          std::chrono::seconds offset = {});

// A zone offset in hours as "+03", "-10", "+00".
std::string ConvertIntTzToString(int hours);

}  // namespace orvo::common::util
