// ASCII text helpers of the MIME layer: names, hex digits and tokens of
// headers are ASCII whatever the charset of the text around them.
#pragma once

#include <string>
#include <string_view>

namespace orvo::common::rawmessage {

inline constexpr char kUpperHex[] = "0123456789ABCDEF";

inline char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

inline bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

// The value of a hex digit of either case; -1 for any other byte.
inline int Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace orvo::common::rawmessage
