// IP addresses and address prefixes as the CIDR access lists and the SMTP
// lists write them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common/trace/error.h"

namespace orvo::common::util {

struct IPAddr {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  bool is4 = false;

  std::string String() const;
  bool operator==(const IPAddr&) const = default;
};

// A network prefix; host bits are kept as written.
struct Prefix {
  IPAddr addr;
  int bits = 0;

  // Whether ip lies in the prefix; an IPv4 address is never inside an IPv6
  // prefix, nor the other way round.
  bool Contains(const IPAddr& ip) const;
  std::string String() const;
  bool operator==(const Prefix&) const = default;
};

// An IPv4 address in dotted form or an IPv6 address in its text forms.
orvo::Result<IPAddr> ParseAddr(std::string_view s);
// An address, "/" and the prefix length.
orvo::Result<Prefix> ParsePrefix(std::string_view s);

// A text without "/" is one address and becomes its /32 or /128 prefix;
// otherwise the text is read as a prefix.
orvo::Result<Prefix> GetCIDRPrefix(std::string_view s);

}  // namespace orvo::common::util
