/*
 * Parses addresses and prefixes into fixed byte arrays, prints them and tests membership. A single
 * address or a prefix both end up in ParsePrefix, which uses ParseAddr for the part before the
 * slash and then checks the length against the address family. Contains relies on that range to
 * stay inside the array.
 */
#include "internal/common/util/cidr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"

namespace orvo::common::util {

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(is4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

bool Prefix::Contains(const IPAddr& ip) const {
  if (ip.is4 != addr.is4) return false;
  int left = bits;
  for (std::size_t i = 0; left > 0; ++i, left -= 8) {
    // Whole bytes are compared first, then the top bits of the last: /20 gives the masks 0xFF,
    // 0xFF and 0xF0. With 0 bits the loop never runs, and every address of the same family
    // matches.
    auto mask = static_cast<std::uint8_t>(left >= 8 ? 0xFF : 0xFF << (8 - left));
    if ((ip.bytes[i] & mask) != (addr.bytes[i] & mask)) return false;
  }
  return true;
}

std::string Prefix::String() const { return addr.String() + "/" + std::to_string(bits); }

orvo::Result<IPAddr> ParseAddr(std::string_view s) {
  auto fail = [&](std::string_view msg) {
    return Fail(NewError("ParseAddr(" + GoQuote(s) + "): " + std::string(msg)));
  };
  auto sep = s.find_first_of(".:%");
  if (sep == std::string_view::npos) return fail("unable to parse IP");
  if (s[sep] == '%') return fail("missing IPv6 address");
  IPAddr ip;
  ip.is4 = s[sep] == '.';
  std::string text(s);
  // inet_pton stops at a NUL byte. Without the length comparison, text after an embedded NUL would
  // be ignored and the address accepted.
  if (std::strlen(text.c_str()) != text.size() ||
      inet_pton(ip.is4 ? AF_INET : AF_INET6, text.c_str(), ip.bytes.data()) != 1)
    return fail(ip.is4 ? "invalid IPv4 address" : "invalid IPv6 address");
  return ip;
}

orvo::Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [&](std::string msg) {
    return Fail(NewError("netip.ParsePrefix(" + GoQuote(s) + "): " + msg));
  };
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto ip = ParseAddr(s.substr(0, slash));
  if (!ip) return fail(ip.error().Text());
  auto bitsText = s.substr(slash + 1);
  int bits = -1;
  // No sign and no leading zeros.
  bool ok = !bitsText.empty() && !(bitsText.size() > 1 && (bitsText[0] < '1' || bitsText[0] > '9'));
  if (ok) {
    auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    // from_chars may stop early, so the end is compared too: "24x" is refused.
    ok = ec == std::errc() && end == bitsText.data() + bitsText.size();
  }
  if (!ok) return fail("bad bits after slash: " + GoQuote(bitsText));
  if (bits < 0 || bits > (ip->is4 ? 32 : 128)) return fail("prefix length out of range");
  return Prefix{*ip, bits};
}

orvo::Result<Prefix> GetCIDRPrefix(std::string_view s) {
  std::string text(s);
  if (s.find('/') == std::string_view::npos) {
    auto ip = ParseAddr(s);
    if (!ip) return trace::Failure(ip);
    // The full length makes the prefix match just this one address.
    text += ip->is4 ? "/32" : "/128";
  }
  return ParsePrefix(text);
}

}  // namespace orvo::common::util
