// RFC 5322 addresses: the parser of address headers and envelope addresses,
// the formatter back into header form, and the repair of address texts found
// in headers. The parser works on one unfolded line and reports failures with
// the texts of Go's net/mail, which clients and logs have long seen.
#pragma once

#include <boost/describe.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "internal/common/jsoncodec/fields.h"
#include "internal/common/trace/error.h"

namespace orvo::common::rawmessage {

struct Address {
  std::string Name;     // display name, decoded UTF-8; empty when none
  std::string Address;  // local part "@" domain, a quoted local part unquoted

  // The address in header form. The address part always parses back the
  // same, and so does a display name in printable ASCII or one that needs
  // encoded words and holds no "="; in a name with both (as "Jörg = admin")
  // the text after the first "=" comes back in quotes, as the encoded-word
  // decoder writes it.
  std::string String() const;
};
BOOST_DESCRIBE_STRUCT(Address, (), (Name, Address))
ORVO_FIELDS(Address, {"Name", "name", ""}, {"Address", "address", ""})

// Exactly one address (a group of one member gives that member).
orvo::Result<Address> ParseAddress(std::string_view s);
// A comma-separated list; groups contribute their members.
orvo::Result<std::vector<Address>> ParseAddressList(std::string_view s);

// Repairs of address texts seen in headers; they never fail. An address that
// cannot be repaired becomes empty (and is left out of a list).
std::string NormalizeAddress(std::string_view s);
std::string NormalizeAddressList(std::string_view s);

}  // namespace orvo::common::rawmessage
