/*
 * Reads and writes a media type with its parameters, as fields like Content-Type hold it. Parsing
 * checks the part before the first semicolon, then takes one "; name=value" at a time, setting
 * aside names that contain a star until the whole text is read, because their pieces may come in
 * any order. Those are then joined, percent-decoded, converted from their charset and stored under
 * the base name. Formatting goes the other way: it picks the token, quoted or percent-encoded form
 * for a value and cuts a long one into numbered pieces that the parser can join again.
 */
#include "internal/common/rawmessage/mediatype.h"

#include <fmt/format.h>

#include <vector>

#include "internal/common/rawmessage/ascii.h"
#include "internal/common/rawmessage/charset.h"

namespace orvo::common::rawmessage {

namespace {

const orvo::Error ErrInvalidMediaParameter = orvo::NewError("mime: invalid media parameter");

bool isTSpecial(unsigned char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
  }
  return false;
}

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) i++;
  return s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits off the leading token.
std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && IsTokenChar(v[i])) i++;
  return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string; an unterminated quote or a line break inside
// one consumes nothing.
std::pair<std::string, std::string_view> consumeValue(std::string_view v) {
  // Nothing after the '=' gives an empty value and an unmoved rest, which consumeMediaParam takes
  // as a failure.
  if (v.empty()) return {};
  if (v[0] != '"') {
    auto [tok, rest] = consumeToken(v);
    return {std::string(tok), rest};
  }
  std::string out;
  for (size_t i = 1; i < v.size(); i++) {
    char c = v[i];
    if (c == '"') return {out, v.substr(i + 1)};
    // A backslash before anything but a tspecial is taken literally: some
    // clients send Windows paths without escaping them.
    if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
      // So "a\"b" gives a"b, while "C:\new" keeps its backslash, since 'n' is no tspecial.
      out.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return {std::string(), v};
    out.push_back(c);
  }
  return {std::string(), v};
}

// On failure key is empty and rest is the whole input again, so the caller can look at what could
// not be read.
struct param {
  std::string key, value;
  std::string_view rest;
};

// "; name=value": an empty key when there is none.
param consumeMediaParam(std::string_view v) {
  std::string_view rest = trimLeft(v);
  if (rest.empty() || rest[0] != ';') return {{}, {}, v};
  rest = trimLeft(rest.substr(1));
  auto [name, r1] = consumeToken(rest);
  if (name.empty()) return {{}, {}, v};
  rest = trimLeft(r1);
  if (rest.empty() || rest[0] != '=') return {{}, {}, v};
  rest = trimLeft(rest.substr(1));
  auto [value, r2] = consumeValue(rest);
  // An empty value alone is no error: name="" has consumed two quotes, so r2 is shorter than rest.
  // Only when nothing was consumed, as in "name=;" or after an unterminated quote, is the
  // parameter refused.
  if (value.empty() && r2 == rest) return {{}, {}, v};
  return {AsciiLower(name), std::move(value), r2};
}

bool percentUnescape(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be there: "%41" passes, as 0 + 2 is below its size of 3, but "%4" at the
    // end fails.
    if (i + 2 >= s.size()) return false;
    int h = Unhex(s[i + 1]), l = Unhex(s[i + 2]);
    if (h < 0 || l < 0) return false;
    out.push_back(static_cast<char>(h << 4 | l));
    i += 2;
  }
  return true;
}

// charset'language'percent-encoded-value. Both charset and language may be
// empty; bytes without a charset are taken as UTF-8.
bool decode2231(std::string_view v, std::string& out) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  // Only the first two apostrophes separate; a later one belongs to the value.
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  std::string raw;
  if (!percentUnescape(v.substr(q2 + 1), raw)) return false;
  auto text = DecodeCharset(q1 == 0 ? std::string_view("utf-8") : v.substr(0, q1), raw);
  if (!text) return false;
  out += *text;
  return true;
}

orvo::Error checkMediaType(std::string_view s) {
  auto [typ, rest] = consumeToken(s);
  if (typ.empty()) return orvo::NewError("mime: no media type");
  // A lone token passes, since a disposition such as "attachment" has no subtype.
  if (rest.empty()) return nullptr;
  if (rest[0] != '/') return orvo::NewError("mime: expected slash after first token");
  auto [sub, rest2] = consumeToken(rest.substr(1));
  if (sub.empty()) return orvo::NewError("mime: expected token after slash");
  if (!rest2.empty()) return orvo::NewError("mime: unexpected content after media subtype");
  return nullptr;
}

}  // namespace

bool IsTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !isTSpecial(c); }

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

MediaType ParseMediaType(std::string_view v) {
  MediaType mt;
  // Without a semicolon find gives npos and base is the whole text; the parameter loop below then
  // has nothing to do.
  std::string_view base = v.substr(0, v.find(';'));
  mt.type = AsciiLower(trim(base));
  if ((mt.err = checkMediaType(mt.type))) {
    mt.type.clear();
    return mt;
  }
  // Pieces of RFC 2231 parameters ("name*", "name*0", "name*1*") by base name.
  std::map<std::string, std::map<std::string, std::string>> continued;
  // What is left starts at the semicolon, which consumeMediaParam expects in front of each
  // parameter.
  v.remove_prefix(base.size());
  while (!v.empty()) {
    v = trimLeft(v);
    if (v.empty()) break;
    param p = consumeMediaParam(v);
    if (p.key.empty()) {
      if (trim(p.rest) == ";") break;  // a trailing semicolon is harmless
      mt.params.clear();
      mt.err = ErrInvalidMediaParameter;
      return mt;
    }
    Params* into = &mt.params;
    // The full name stays the inner key, so "name*0" and "name*1*" both land under "name" and
    // still show which of them is percent-encoded.
    if (size_t star = p.key.find('*'); star != std::string::npos)
      into = &continued[p.key.substr(0, star)];
    auto [it, fresh] = into->emplace(p.key, p.value);
    // The same name twice with the same value is let through; only differing values are an error,
    // and that clears the type too, unlike a malformed parameter.
    if (!fresh && it->second != p.value) {
      mt.params.clear();
      mt.type.clear();
      mt.err = orvo::NewError("mime: duplicate parameter name");
      return mt;
    }
    v = p.rest;
  }
  for (auto& [key, pieces] : continued) {
    // A single "name*" wins over numbered pieces and replaces a plain "name". If it can't be
    // decoded, a plain "name" stays as it was.
    if (auto it = pieces.find(key + "*"); it != pieces.end()) {
      std::string dec;
      if (decode2231(it->second, dec)) mt.params[key] = std::move(dec);
      continue;
    }
    // The charset of the first piece is the whole value's: the pieces'
    // bytes are joined before they are decoded, so that a character whose
    // bytes two pieces share comes out whole.
    std::string joined, charset;
    bool valid = false, encoded = false;
    // Counts up from 0 and stops at the first number missing in both forms, so with *0, *1 and *3
    // present the last is ignored.
    for (int n = 0;; n++) {
      std::string simple = fmt::format("{}*{}", key, n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      std::string_view piece = it->second;
      if (n == 0) {
        size_t q1 = piece.find('\''), q2 = q1 == std::string_view::npos
                                               ? std::string_view::npos
                                               : piece.find('\'', q1 + 1);
        if (q2 == std::string_view::npos) continue;
        encoded = true;
        charset = q1 == 0 ? "utf-8" : std::string(piece.substr(0, q1));
        piece.remove_prefix(q2 + 1);
      }
      // Unescaped into a string of its own, so that a piece with a bad escape adds nothing instead
      // of its first half.
      std::string dec;
      if (percentUnescape(piece, dec)) joined += dec;
    }
    if (encoded) {
      auto text = DecodeCharset(charset, joined);
      // Bytes that can't be converted are not stored under the base name; a plain parameter of
      // that name is kept.
      if (!text) continue;
      joined = std::move(*text);
    }
    if (valid) mt.params[key] = std::move(joined);
  }
  return mt;
}

namespace {

bool needsEncoding(std::string_view value) {
  for (unsigned char c : value)
    if ((c < ' ' || c > '~') && c != '\t') return true;
  return false;
}

// The value's bytes as RFC 2231 writes them, each byte either itself or %XX.
std::vector<std::string> percentEncoded(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // One element for each byte, so that FormatMediaParam can cut between elements and never inside
  // a %XX.
  std::vector<std::string> out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c <= ' ' || c >= 0x7f || c == '*' || c == '\'' || c == '%' || isTSpecial(c))
      out.push_back({'%', hex[c >> 4], hex[c & 15]});
    else
      out.emplace_back(1, static_cast<char>(c));
  }
  return out;
}

std::string tokenOrQuoted(std::string_view value) {
  if (IsToken(value)) return std::string(value);
  std::string b = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') b.push_back('\\');
    b.push_back(c);
  }
  b.push_back('"');
  return b;
}

}  // namespace

std::string FormatMediaParam(std::string_view name, std::string_view value) {
  const std::string key = AsciiLower(name);
  const bool encode = needsEncoding(value);
  std::string one = key;
  if (encode) {
    one += "*=utf-8''";
    for (const auto& b : percentEncoded(value)) one += b;
  } else {
    one += "=" + tokenOrQuoted(value);
  }
  // A parameter longer than a header line may be goes in numbered pieces
  // (name*0, name*1, ...), each short enough for a line of its own: a line
  // cut where it is full, for want of a blank, would put a blank into the
  // value.
  constexpr size_t kLongest = 900, kPiece = 64;
  // The limit counts name and '=' too: under "filename" a plain token of 891 bytes still fits (8 +
  // 1 + 891 = 900), one of 892 is split.
  if (one.size() <= kLongest) return one;
  std::string b;
  auto piece = [&](int n, const std::string& text) {
    if (!b.empty()) b += "; ";
    b += fmt::format("{}*{}{}={}", key, n, encode ? "*" : "", text);
  };
  int n = 0;
  if (encode) {
    std::string text = "utf-8''";
    for (const auto& bytes : percentEncoded(value)) {
      // The charset prefix counts towards the first piece: 7 + 19 * 3 = 64 leaves room for 19
      // escapes. For a run of two-byte characters the cut then falls inside the tenth, which
      // ParseMediaType allows for by joining the bytes before decoding.
      if (text.size() + bytes.size() > kPiece) {
        piece(n++, text);
        text.clear();
      }
      text += bytes;
    }
    piece(n, text);
  } else {
    // Cut by raw bytes and quoted afterwards, so no escape is split, though quotes and backslashes
    // can make a piece longer than kPiece. A value of 1000 bytes gives 16 pieces, *0 to *15, the
    // last with 40 bytes.
    for (size_t at = 0; at < value.size(); at += kPiece)
      piece(n++, tokenOrQuoted(value.substr(at, kPiece)));
  }
  return b;
}

std::string FormatMediaType(std::string_view type, const Params& params) {
  std::string b;
  size_t slash = type.find('/');
  if (slash == std::string_view::npos) {
    if (!IsToken(type)) return {};
    b = AsciiLower(type);
  } else {
    // IsToken refuses an empty half and also a second slash, which is a tspecial.
    if (!IsToken(type.substr(0, slash)) || !IsToken(type.substr(slash + 1))) return {};
    b = AsciiLower(type);
  }
  for (const auto& [name, value] : params) {
    if (!IsToken(name)) return {};
    b += "; ";
    b += FormatMediaParam(name, value);
  }
  return b;
}

}  // namespace orvo::common::rawmessage
