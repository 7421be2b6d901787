/*
 * Builds page tokens as URL-safe base64 of a random UUID with the domain put in after its first
 * group, and reads the domain back. Decoding keeps the whole groups before the first damage, and
 * the domain is then the text between the first two semicolons. A domain must therefore hold no
 * semicolon itself, or it comes back cut.
 */
#include "internal/common/util/mailnet/pages.h"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include <cstdint>
#include <span>
#include <vector>

#include "internal/common/jsoncodec/jsoncodec.h"

namespace orvo::common::util::mailnet {

namespace {

int URLSafeIndex(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// URL-safe base64 with padding; decoding stops at the first group of four
// that is not valid and keeps the groups before it.
std::string DecodeURLSafePrefix(std::string_view s) {
  std::string out;
  std::uint32_t acc = 0;
  int have = 0, pad = 0;
  std::string group;
  for (char c : s) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding needs 2 or 3 characters before it in its group; a sign that comes earlier ends the
      // decoding.
      if (have < 2 || have + pad >= 4) break;
      ++pad;
    } else {
      int v = URLSafeIndex(c);
      if (v < 0 || pad > 0) break;
      acc = acc << 6 | static_cast<std::uint32_t>(v);
      ++have;
    }
    if (have + pad == 4) {
      // Fills the missing characters with zero bits so that the first byte sits at bit 16 in each
      // case. With one sign, 18 bits become 24 and 3 - 1 = 2 bytes are kept.
      acc <<= 6 * pad;
      group = {static_cast<char>(acc >> 16), static_cast<char>(acc >> 8), static_cast<char>(acc)};
      out.append(group, 0, static_cast<std::size_t>(3 - pad));
      if (pad > 0) break;
      acc = 0;
      have = 0;
    }
  }
  return out;
}

}  // namespace

std::string NewSharedPageToken(std::string_view domain) {
  uuid_t id;
  uuid_generate_random(id);
  // Room for the 36 characters of the text form and its terminating null.
  char text[37];
  uuid_unparse_lower(id, text);
  std::string_view u(text, 36);
  // The first group, the domain, then the other four groups.
  auto dash = u.find('-');
  // With example.org the text reads: 8 hex digits, then ;example.org; and the other four groups,
  // joined by semicolons instead of dashes.
  std::string plain = std::string(u.substr(0, dash)) + ";" + std::string(domain);
  for (auto rest = u.substr(dash + 1);;) {
    auto next = rest.find('-');
    plain += ";" + std::string(rest.substr(0, next));
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  std::string enc = jsoncodec::Base64Encode(
      std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  for (auto& c : enc) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return enc;
}

std::string GetDomainFromSharedPageToken(std::string_view token) {
  std::string plain = DecodeURLSafePrefix(token);
  auto first = plain.find(';');
  if (first == std::string::npos) return {};
  auto second = plain.find(';', first + 1);
  // Without a second semicolon the whole rest is taken, which may be a domain cut short by the
  // damage.
  return plain.substr(first + 1,
                      second == std::string::npos ? std::string::npos : second - first - 1);
}

}  // namespace orvo::common::util::mailnet
