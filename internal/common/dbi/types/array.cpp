/*
 * Turns lists of strings into the text PostgreSQL reads as an array value. The two Value methods
 * give no text for a null list and otherwise build the literal, the UUID variant first bringing
 * each item to one canonical spelling. Quoting is decided item by item, so simple items stay bare.
 */
#include "internal/common/dbi/types/array.h"

namespace orvo::common::dbi::types {

namespace {

// What array_in trims around an unquoted item.
bool IsArraySpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool EqualFoldNull(std::string_view s) {
  if (s.size() != 4) return false;
  const char* want = "null";
  // Setting bit 0x20 lowers ASCII letters, so NULL, Null and null all match.
  for (std::size_t i = 0; i < 4; ++i)
    if ((s[i] | 0x20) != want[i]) return false;
  return true;
}

// White space matters only at the ends: "a b" stays bare, " a" is quoted.
bool NeedsQuotes(std::string_view s) {
  if (s.empty() || EqualFoldNull(s) || IsArraySpace(s.front()) || IsArraySpace(s.back()))
    return true;
  for (char c : s)
    if (c == '{' || c == '}' || c == ',' || c == '"' || c == '\\') return true;
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The items a, NULL and x"y become {a,"NULL","x\"y"}; no items give {}.
std::string ArrayLiteral(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    const std::string& s = items[i];
    if (!NeedsQuotes(s)) {
      out += s;
      continue;
    }
    out += '"';
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

orvo::Result<std::string> NormalizeUUID(std::string_view text) {
  std::string hex;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both on a missing hyphen and on one in the wrong place. Other bad characters are
      // caught by the digit loop below.
      if (dash != (text[i] == '-')) return Fail(orvo::Wrapf("cannot parse UUID {}", text));
      if (!dash) hex += text[i];
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return Fail(orvo::Wrapf("cannot parse UUID {}", text));
  }
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 32; ++i) {
    int v = HexValue(hex[i]);
    if (v < 0) return Fail(orvo::Wrapf("cannot parse UUID {}", text));
    // Counts hex digits, not text positions: 8, 12, 16 and 20 here match hyphens at 8, 13, 18 and
    // 23.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += "0123456789abcdef"[v];
  }
  return out;
}

orvo::Result<std::optional<std::string>> TextArray::Value() const {
  if (IsNull()) return std::optional<std::string>();
  return std::optional<std::string>(ArrayLiteral(Items()));
}

orvo::Result<std::optional<std::string>> UUIDArray::Value() const {
  if (IsNull()) return std::optional<std::string>();
  std::vector<std::string> norm;
  norm.reserve(size());
  for (const auto& s : Items()) {
    auto u = NormalizeUUID(s);
    // One bad item fails the whole list; no partial literal is returned.
    if (!u) return Fail(u.error());
    norm.push_back(std::move(*u));
  }
  return std::optional<std::string>(ArrayLiteral(norm));
}

}  // namespace orvo::common::dbi::types
