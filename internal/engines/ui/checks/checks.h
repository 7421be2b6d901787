// The checks of posted values that every admin write route shares. Each
// returns no error for a good value and otherwise an error whose text starts
// with the field's name as the body spells it ("Quota must not be negative"),
// answered 422 in the reply envelope; the route stores nothing then.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/trace/error.h"

namespace orvo::engines::ui::checks {

// Collects the first refusal of a run of checks:
//   checks::First f;
//   f(checks::Port("Port", in.Port));
//   f(checks::NotNegative("MaxConn", in.MaxConn));
//   if (f.err) ...
struct First {
  orvo::Error err;
  void operator()(orvo::Error e) {
    if (!err && e) err = std::move(e);
  }
};

// A text with something else than white space.
orvo::Error NotEmpty(std::string_view field, std::string_view v);
// The same refusal for a part of a record that is absent or holds nothing.
orvo::Error Given(std::string_view field, bool given);
orvo::Error NotNegative(std::string_view field, std::int64_t v);
// 1..65535.
orvo::Error Port(std::string_view field, std::int64_t v);
// An IPv4 or IPv6 address, nothing around it.
orvo::Error IP(std::string_view field, std::string_view v);
// Dot-separated labels of letters, digits and inner hyphens, 1..63 bytes
// each, 253 at the most in all; one final dot is allowed.
orvo::Error HostName(std::string_view field, std::string_view v);
// A host name or an IP address.
orvo::Error Host(std::string_view field, std::string_view v);
// Exactly one bare address (local part "@" domain, no display name, no
// blanks, no angle brackets), as a recipient would be written.
orvo::Error Address(std::string_view field, std::string_view v);
// An address as above whose domain is domain, without regard to case.
orvo::Error AddressOf(std::string_view field, std::string_view v, std::string_view domain);
// Every entry an address; the error names the entry by its place from 1.
orvo::Error Addresses(std::string_view field, const std::vector<std::string>& v);

}  // namespace orvo::engines::ui::checks
