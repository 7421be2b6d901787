/*
 * Tests posted values against fixed rules and turns a failed test into an error built from the
 * caller's field name. The yes/no predicates in the unnamed namespace hold the syntax rules for
 * hosts, IPs and addresses, and the exported functions wrap them with the wording. No state is
 * kept between calls, so checks can run in any order.
 */
#include "internal/engines/ui/checks/checks.h"

#include <boost/asio/ip/address.hpp>

#include "internal/common/rawmessage/address.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"

namespace orvo::engines::ui::checks {

namespace trace = common::trace;

namespace {

bool isBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// Plain ASCII ranges, independent of the locale: a byte of a UTF-8 letter such as é fails.
bool isAlnum(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

bool isIP(std::string_view v) {
  boost::system::error_code ec;
  // The error_code overload reports bad text through ec; without it, make_address would throw.
  boost::asio::ip::make_address(std::string(v), ec);
  return !ec;
}

bool isHostName(std::string_view v) {
  // The final dot goes before the length test, so it doesn't count towards 253. Only one is
  // dropped: "a.." leaves "a.", whose last label is empty and is refused.
  if (!v.empty() && v.back() == '.') v.remove_suffix(1);
  if (v.empty() || v.size() > 253) return false;
  while (true) {
    size_t dot = v.find('.');
    // On the last label dot is npos, and substr then takes all that remains.
    std::string_view label = v.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char ch : label)
      if (!isAlnum(ch) && ch != '-') return false;
    if (dot == std::string_view::npos) return true;
    v.remove_prefix(dot + 1);
  }
}

// The parser strips comments, blanks and a display name, and unquotes a
// quoted local part: a text it reads as another address is not one bare
// address.
bool isAddress(std::string_view v) {
  if (v.empty()) return false;
  for (char ch : v)
    if (isBlank(ch) || ch == '<' || ch == '>' || ch == ',') return false;
  auto read = common::rawmessage::ParseAddress(v);
  return read && read->Name.empty() && read->Address == v;
}

}  // namespace

orvo::Error NotEmpty(std::string_view field, std::string_view v) {
  for (char ch : v)
    if (!isBlank(ch)) return {};
  return trace::Errorf("{} must not be empty", field);
}

orvo::Error Given(std::string_view field, bool given) {
  if (!given) return trace::Errorf("{} must not be empty", field);
  return {};
}

orvo::Error NotNegative(std::string_view field, std::int64_t v) {
  if (v < 0) return trace::Errorf("{} must not be negative", field);
  return {};
}

orvo::Error Port(std::string_view field, std::int64_t v) {
  // The 64-bit parameter lets 65537 be refused as it is; narrowed to 16 bits first, it would pass
  // as 1.
  if (v < 1 || v > 65535) return trace::Errorf("{} must be a port number from 1 to 65535", field);
  return {};
}

orvo::Error IP(std::string_view field, std::string_view v) {
  if (!isIP(v)) return trace::Errorf("{} must be an IP address", field);
  return {};
}

orvo::Error HostName(std::string_view field, std::string_view v) {
  if (!isHostName(v)) return trace::Errorf("{} must be a host name", field);
  return {};
}

orvo::Error Host(std::string_view field, std::string_view v) {
  // Dotted IPv4 already passes as a host name; isIP is needed for IPv6, whose colons isHostName
  // refuses.
  if (!isHostName(v) && !isIP(v))
    return trace::Errorf("{} must be a host name or an IP address", field);
  return {};
}

orvo::Error Address(std::string_view field, std::string_view v) {
  if (!isAddress(v)) return trace::Errorf("{} must be an address", field);
  return {};
}

orvo::Error AddressOf(std::string_view field, std::string_view v, std::string_view domain) {
  if (auto err = Address(field, v)) return err;
  std::string_view own = v.substr(v.rfind('@') + 1);
  if (common::util::ToLower(own) != common::util::ToLower(domain))
    return trace::Errorf("{} must be an address of {}", field, domain);
  return {};
}

orvo::Error Addresses(std::string_view field, const std::vector<std::string>& v) {
  // Stops at the first bad entry; an empty list passes.
  for (size_t i = 0; i < v.size(); ++i)
    if (!isAddress(v[i])) return trace::Errorf("{} entry {} must be an address", field, i + 1);
  return {};
}

}  // namespace orvo::engines::ui::checks
