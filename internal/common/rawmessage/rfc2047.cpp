/*
 * Converts text such as display names to and from the encoded words of RFC 2047. Encoding quotes
 * plain printable text and encodes the rest as UTF-8. Decoding works in rounds until no marker is
 * left or a round changes nothing, and mends a word broken by folding when the normal decoder gets
 * no further.
 */
#include "internal/common/rawmessage/rfc2047.h"

#include <cctype>
#include <optional>

#include "internal/common/rawmessage/charset.h"
#include "internal/common/rawmessage/words.h"
#include "internal/common/util/text.h"

namespace orvo::common::rawmessage {

namespace {

bool isWSP(char32_t r) { return r == ' ' || r == '\t'; }

// Characters that an encoded word inside a phrase must not hold (RFC 2047
// section 5): such names are B-encoded.
constexpr std::string_view kPhraseSpecials = "\"#$%&'(),.:;<>@[]^`{|}~";

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

bool containsCI(std::string_view s, std::string_view what) {
  for (size_t i = 0; i + what.size() <= s.size(); i++) {
    size_t k = 0;
    while (k < what.size() && std::tolower(static_cast<unsigned char>(s[i + k])) ==
                                  std::tolower(static_cast<unsigned char>(what[k])))
      k++;
    if (k == what.size()) return true;
  }
  return false;
}

// Finds the "?Q?" or "?B?" in the middle of an encoded word, in either case.
size_t findMarker(std::string_view s) {
  for (size_t i = 0; i + 3 <= s.size(); i++) {
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i + 1])));
    if (s[i] == '?' && (c == 'Q' || c == 'B') && s[i + 2] == '?') return i;
  }
  return std::string_view::npos;
}

// The text with the blanks and line breaks inside its first encoded word
// removed (clients that fold in the middle of a word leave them there).
std::string closeFirstWord(const std::string& s) {
  size_t marker = findMarker(s);
  if (marker == std::string::npos) return s;
  size_t start = s.rfind("=?", marker);
  // Starts behind the marker: in "=?utf-8?Q?=41?=" the marker's last '?' and the '=' after it
  // would otherwise pass for the end.
  size_t end = s.find("?=", marker + 3);
  if (start == std::string::npos || end == std::string::npos) return s;
  std::string out = s.substr(0, start);
  for (size_t i = start; i < end; i++)
    if (s[i] != ' ' && s[i] != '\t' && s[i] != '\r' && s[i] != '\n') out.push_back(s[i]);
  out += s.substr(end);
  return out;
}

const WordCharsetDecoder& anyCharset() {
  static const WordCharsetDecoder conv = [](std::string_view cs, std::string_view bytes) {
    return DecodeCharset(cs, bytes);
  };
  return conv;
}

// One round of decoding; nothing when it changes nothing.
std::optional<std::string> decodeOnce(const std::string& s) {
  // A failed decoding and an unchanged text both give nothing, so DecodeRFC2047 can't go round on
  // the same text.
  auto d = DecodeWords(s, anyCharset());
  if (!d || *d == s) return std::nullopt;
  return *d;
}

}  // namespace

std::string EncodeRFC2047(std::string_view text) {
  if (text.empty()) return {};
  bool printable = true;
  for (std::string_view s = text; !s.empty() && printable;) {
    util::Rune r = util::DecodeRune(s);
    printable = r.r < 0x80 && ((r.r >= '!' && r.r <= '~') || isWSP(r.r));
    s.remove_prefix(static_cast<size_t>(r.width));
  }
  if (printable) return quote(text);
  // "Zoë" has no special character and gets 'q'; "Zoë (home)" gets 'b' because of the parentheses.
  char enc = text.find_first_of(kPhraseSpecials) == std::string_view::npos ? 'q' : 'b';
  return EncodeWords(enc, "utf-8", text);
}

std::string DecodeRFC2047(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  bool decoded = false;
  // Repeated because decoded text may itself hold encoded words.
  while (containsCI(s, "?Q?") || containsCI(s, "?B?")) {
    if (auto d = decodeOnce(s)) {
      s = std::move(*d);
      decoded = true;
      continue;
    }
    std::string repaired = closeFirstWord(s);
    // No blanks to remove means that the repair can't help, so the text stays as it is.
    if (repaired == s) break;
    auto d = decodeOnce(repaired);
    if (!d) break;
    s = std::move(*d);
    decoded = true;
  }
  size_t eq = s.find('=');
  // Only decoded text gets quotes after its first '=': name=a b becomes name="a b", and a quote
  // already there at either end is not doubled.
  if (!decoded || eq == std::string::npos) return s;
  std::string after = s.substr(eq + 1);
  return s.substr(0, eq) + "=" + (after.starts_with('"') ? "" : "\"") + after +
         (after.ends_with('"') ? "" : "\"");
}

}  // namespace orvo::common::rawmessage
