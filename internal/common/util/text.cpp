/*
 * Decodes, repairs, case-maps, trims and quotes UTF-8, with DecodeRune as the common base. Loops
 * over a text advance by the width it returns, which is at least 1 for non-empty input, so they
 * end. The pair kRuneError and width 1 marks a bad byte, while a genuine U+FFFD has width 3.
 * Quoting writes bad bytes as \x escapes and unquoting turns those back into raw bytes, so even
 * invalid text survives the round trip.
 */
#include "internal/common/util/text.h"

#include <utf8proc.h>

namespace orvo::common::util {

// The lead byte fixes the length and narrows the range of the second byte, which is enough to
// refuse overlong forms, surrogates and values that are too large without checking the finished
// code point.
Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  int n;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  char32_t r;
  // C0 and C1 are left out because they could only start overlong forms of ASCII; a lone
  // continuation byte falls through to the error branch.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    r = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  // A cut character also has width 1, so the caller meets its remaining bytes one by one: E2 82
  // yields two errors.
  if (s.size() < static_cast<size_t>(n)) return {kRuneError, 1};
  for (int i = 1; i < n; i++) {
    unsigned char x = b(i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (x < l || x > h) return {kRuneError, 1};
    // Each continuation byte adds six bits: E2 82 AC starts at 0x02, becomes 0x82 and ends as
    // 0x20AC.
    r = (r << 6) | (x & 0x3F);
  }
  return {r, n};
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so a bad code point takes the three-byte branch.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsValidUTF8(std::string_view s) {
  while (!s.empty()) {
    Rune d = DecodeRune(s);
    // The width has to be tested too, or a text that really contains U+FFFD would be called
    // invalid.
    if (d.r == kRuneError && d.width == 1) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

namespace {

// The reserved size is just a starting guess: a bad byte grows from one byte to three, and a case
// mapping may change the encoded length.
template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune d = DecodeRune(s);
    AppendRune(out, f(d.r));
    s.remove_prefix(d.width);
  }
  return out;
}

// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool IsPrint(char32_t r) {
  // Latin-1 is settled without a table: the no-break space 0xA0 and the soft hyphen 0xAD count as
  // unprintable, as do the controls.
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    return r >= 0xA1 && r != 0xAD;
  }
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // Relies on the order of utf8proc's category enum, where letters to symbols are contiguous and
  // separators, controls and unassigned code points lie outside.
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; i--) out += kHex[(v >> (4 * i)) & 0xF];
}

// The quote and backslash test must come before IsPrint, since both are printable and would
// otherwise go out bare. The other kind of quote is not escaped.
void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

bool ValidRune(char32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

}  // namespace

std::string ValidUTF8(std::string_view s) {
  return MapRunes(s, [](char32_t r) { return r; });
}

std::string ToLower(std::string_view s) {
  return MapRunes(s, [](char32_t r) {
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
  });
}

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](char32_t r) {
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
  });
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

// The result is a view into the caller's text and lives no longer than that text.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune d = DecodeRune(s);
    if (!IsSpace(d.r)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    // Step back to the start of the last character.
    size_t start = s.size() - 1;
    // Goes back over at most three continuation bytes, the longest tail a valid character can
    // have.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      start--;
    Rune d = DecodeRune(s.substr(start));
    // If the decoded character does not reach the end, the last byte is stray. In "x\xa0" the step
    // back lands on x with width 1 while two bytes remain, so the tail counts as a bad byte and
    // trimming stops.
    if (static_cast<size_t>(d.width) != s.size() - start) d = {kRuneError, 1};
    if (!IsSpace(d.r)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    Rune d = DecodeRune(s);
    // The original byte is written rather than U+FFFD, so no information is lost.
    if (d.width == 1 && d.r == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(out, d.r, '"');
    }
    s.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

std::string GoQuoteRune(char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'');
  out += '\'';
  return out;
}

}  // namespace orvo::common::util

namespace orvo::common::util {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character of a quoted text, escapes resolved, appended to out; false on
// a syntax error.
bool UnquoteChar(std::string_view& s, char quote, std::string& out) {
  // The caller must pass a non-empty s. On success s has moved past what was read; on failure it
  // may already be shortened, so parsing cannot resume from it.
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == static_cast<unsigned char>(quote)) return false;
  // An unescaped bad byte becomes U+FFFD here, unlike the same byte given as \xff.
  if (c >= 0x80) {
    Rune d = DecodeRune(s);
    AppendRune(out, d.r);
    s.remove_prefix(d.width);
    return true;
  }
  if (c != '\\') {
    out += char(c);
    s.remove_prefix(1);
    return true;
  }
  if (s.size() <= 1) return false;
  char e = s[1];
  s.remove_prefix(2);
  switch (e) {
    case 'a': out += '\a'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'v': out += '\v'; return true;
    case '\\': out += '\\'; return true;
    case '\'':
    case '"':
      // Just the surrounding kind of quote may be escaped: \' is an error inside double quotes.
      if (e != quote) return false;
      out += e;
      return true;
    case 'x':
    case 'u':
    case 'U': {
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      uint32_t v = 0;
      for (size_t i = 0; i < n; i++) {
        int h = HexValue(s[i]);
        if (h < 0) return false;
        // Eight digits fill the 32 bits exactly, so the shift loses nothing.
        v = v << 4 | uint32_t(h);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        out += char(v);
        return true;
      }
      if (!ValidRune(v)) return false;
      AppendRune(out, v);
      return true;
    }
    default:
      // Octal escapes take exactly three digits, the first already in e: \101 goes 1, 8, 65 and
      // gives A. \400 reaches 256 and is refused.
      if (e < '0' || e > '7' || s.size() < 2) return false;
      uint32_t v = uint32_t(e - '0');
      for (size_t i = 0; i < 2; i++) {
        if (s[i] < '0' || s[i] > '7') return false;
        v = v << 3 | uint32_t(s[i] - '0');
      }
      s.remove_prefix(2);
      if (v > 255) return false;
      out += char(v);
      return true;
  }
}

}  // namespace

orvo::Result<std::string> GoUnquote(std::string_view s) {
  static const orvo::Error kSyntax = orvo::NewError("invalid syntax");
  size_t n = s.size();
  // The length test keeps a lone quote from serving as both the opening and the closing one.
  if (n < 2 || s[0] != s[n - 1]) return orvo::Fail(kSyntax);
  char quote = s[0];
  s = s.substr(1, n - 2);
  if (quote == '`') {
    if (s.find('`') != std::string_view::npos) return orvo::Fail(kSyntax);
    std::string out;
    // Raw text has no escapes; carriage returns are dropped, as Go does for raw strings.
    for (char c : s)
      if (c != '\r') out += c;
    return out;
  }
  if (quote != '"' && quote != '\'') return orvo::Fail(kSyntax);
  if (s.find('\n') != std::string_view::npos) return orvo::Fail(kSyntax);
  std::string out;
  while (!s.empty()) {
    if (!UnquoteChar(s, quote, out)) return orvo::Fail(kSyntax);
    // A single-quoted literal must be used up by one pass, so 'ab' fails here; '' never enters the
    // loop and is caught after it.
    if (quote == '\'' && !s.empty()) return orvo::Fail(kSyntax);
  }
  if (quote == '\'' && out.empty()) return orvo::Fail(kSyntax);
  return out;
}

}  // namespace orvo::common::util
