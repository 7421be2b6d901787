// Text helpers shared by every package: UTF-8 decoding with the replacement
// rules the stored data and the quoted messages rely on, Unicode case mapping
// and white space, and Go-style quoting of texts for error messages.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/trace/error.h"

namespace orvo::common::util {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t r;  // kRuneError for a byte that does not start a valid character
  int width;   // bytes taken: 1 for an invalid byte, 0 only for empty input
};

// Decodes the first character of s. Overlong forms, surrogates and values
// above U+10FFFF are invalid; an invalid byte is taken alone.
Rune DecodeRune(std::string_view s);

// Appends the UTF-8 form of r; an invalid code point is written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

bool IsValidUTF8(std::string_view s);

// s with every byte that is not part of a valid character replaced by U+FFFD
// (one replacement per byte).
std::string ValidUTF8(std::string_view s);

// Unicode simple case mapping of every character; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// White space: blank, \t, \n, \v, \f, \r, U+0085, U+00A0 and the other
// Unicode White_Space characters.
bool IsSpace(char32_t r);
// s without white space at both ends.
std::string_view TrimSpace(std::string_view s);

// Go's "%q" of a text: double quotes, backslash escapes for quotes,
// backslashes and unprintable characters, \xNN for bytes of invalid UTF-8.
std::string GoQuote(std::string_view s);
// Go's "%q" of one character: the single-quoted character literal ('x', '\'').
std::string GoQuoteRune(char32_t r);

// The inverse of GoQuote (Go's strconv.Unquote): one double-quoted text with
// backslash escapes, a back-quoted raw text, or a single-quoted character.
// Anything else, a bad escape or a line break inside double quotes
// included, fails with "invalid syntax".
orvo::Result<std::string> GoUnquote(std::string_view s);

}  // namespace orvo::common::util
