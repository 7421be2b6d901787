#include "internal/common/rawmessage/words.h"

#include <fmt/format.h>

#include "internal/common/rawmessage/ascii.h"
#include "internal/common/rawmessage/encoding.h"
#include "internal/common/util/base64.h"
#include "internal/common/util/text.h"

namespace orvo::common::rawmessage {

namespace {

bool qDecode(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      if (i + 2 >= s.size()) return false;
      int h = Unhex(s[i + 1]), l = Unhex(s[i + 2]);
      if (h < 0 || l < 0) return false;
      out.push_back(static_cast<char>(h << 4 | l));
      i += 2;
    } else if ((c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t') {
      out.push_back(static_cast<char>(c));
    } else {
      return false;
    }
  }
  return true;
}

bool decodeContent(char enc, std::string_view text, std::string& out) {
  if (enc == 'B' || enc == 'b') return !util::Base64Decode(text, out);
  if (enc == 'Q' || enc == 'q') return qDecode(text, out);
  return false;
}

orvo::Error convert(std::string& out, std::string_view charset, std::string_view content,
                    const WordCharsetDecoder& conv) {
  if (AsciiEqualFold(charset, "utf-8")) {
    out.append(content);
  } else if (AsciiEqualFold(charset, "iso-8859-1")) {
    for (unsigned char c : content) util::AppendRune(out, c);
  } else if (AsciiEqualFold(charset, "us-ascii")) {
    for (unsigned char c : content) {
      if (c >= 0x80)
        util::AppendRune(out, util::kRuneError);
      else
        out.push_back(static_cast<char>(c));
    }
  } else {
    if (!conv)
      return orvo::NewError(fmt::format("mime: unhandled charset {}", util::GoQuote(charset)));
    auto text = conv(AsciiLower(charset), content);
    if (!text) return text.error();
    out += *text;
  }
  return nullptr;
}

bool onlyWhitespace(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

bool isUTF8(std::string_view charset) { return AsciiEqualFold(charset, "utf-8"); }

void openWord(std::string& b, char enc, std::string_view charset) {
  b += "=?";
  b += charset;
  b.push_back('?');
  b.push_back(enc);
  b.push_back('?');
}

void splitWord(std::string& b, char enc, std::string_view charset) {
  b += "?= ";
  openWord(b, enc, charset);
}

void writeQ(std::string& b, std::string_view s) {
  for (unsigned char c : s) {
    if (c == ' ') {
      b.push_back('_');
    } else if (c >= '!' && c <= '~' && c != '=' && c != '?' && c != '_') {
      b.push_back(static_cast<char>(c));
    } else {
      b.push_back('=');
      b.push_back(kUpperHex[c >> 4]);
      b.push_back(kUpperHex[c & 15]);
    }
  }
}

// The longest encoded text of one word: 75 minus "=?UTF-8?q?" and "?=".
constexpr size_t kMaxContent = 75 - 10 - 2;
constexpr size_t kMaxBase64Bytes = kMaxContent / 4 * 3;

}  // namespace

orvo::Result<std::string> DecodeWords(std::string_view header, const WordCharsetDecoder& conv) {
  size_t first = header.find("=?");
  if (first == std::string_view::npos) return std::string(header);
  std::string out(header.substr(0, first));
  header.remove_prefix(first);
  bool betweenWords = false;
  for (;;) {
    size_t start = header.find("=?");
    if (start == std::string_view::npos) break;
    size_t cur = start + 2;
    size_t q = header.find('?', cur);
    if (q == std::string_view::npos) break;
    std::string_view charset = header.substr(cur, q - cur);
    cur = q + 1;
    if (header.size() < cur + 4) break;  // room for "Q??="
    char enc = header[cur++];
    if (header[cur] != '?') break;
    cur++;
    size_t end = header.find("?=", cur);
    if (end == std::string_view::npos) break;
    std::string content;
    if (!decodeContent(enc, header.substr(cur, end - cur), content)) {
      // Not a word after all: keep "=?" and look further.
      betweenWords = false;
      out.append(header.substr(0, start + 2));
      header.remove_prefix(start + 2);
      continue;
    }
    // Only white space between two encoded words is dropped.
    std::string_view before = header.substr(0, start);
    if (!before.empty() && (!betweenWords || !onlyWhitespace(before))) out.append(before);
    if (orvo::Error e = convert(out, charset, content, conv)) return orvo::Fail(e);
    header.remove_prefix(end + 2);
    betweenWords = true;
  }
  out.append(header);
  return out;
}

std::string EncodeWords(char enc, std::string_view charset, std::string_view s) {
  std::string b;
  openWord(b, enc, charset);
  if (enc == 'b' || enc == 'B') {
    // A short text, or one in another charset, stays in one word.
    if (!isUTF8(charset) || (s.size() + 2) / 3 * 4 <= kMaxContent) {
      b += util::Base64Encode(s);
    } else {
      size_t last = 0, len = 0;
      for (size_t i = 0; i < s.size();) {
        size_t w = static_cast<size_t>(util::DecodeRune(s.substr(i)).width);
        if (len + w <= kMaxBase64Bytes) {
          len += w;
        } else {
          b += util::Base64Encode(s.substr(last, i - last));
          splitWord(b, enc, charset);
          last = i;
          len = w;
        }
        i += w;
      }
      b += util::Base64Encode(s.substr(last));
    }
  } else if (!isUTF8(charset)) {
    writeQ(b, s);
  } else {
    size_t len = 0;
    for (size_t i = 0; i < s.size();) {
      unsigned char c = s[i];
      size_t w = 1, encLen = 1;
      if (!(c >= ' ' && c <= '~' && c != '=' && c != '?' && c != '_')) {
        w = static_cast<size_t>(util::DecodeRune(s.substr(i)).width);
        encLen = 3 * w;
      }
      if (len + encLen > kMaxContent) {
        splitWord(b, enc, charset);
        len = 0;
      }
      writeQ(b, s.substr(i, w));
      len += encLen;
      i += w;
    }
  }
  b += "?=";
  return b;
}

}  // namespace orvo::common::rawmessage
