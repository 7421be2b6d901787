// Conversion of domains, alone or inside addresses, between their Unicode and
// their ASCII ("xn--") form. The conversion is raw Punycode per label: no case
// mapping and no rejection of characters, so that whatever a peer wrote can be
// carried both ways.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/trace/error.h"

namespace orvo::common::util {

// The domain turned to Unicode first and then to its ASCII form.
orvo::Result<std::string> IdnaDomainToPunycode(std::string_view domain);

// The local part, "@" and the converted domain of an address (taken from
// inside angle brackets when it has them; the brackets are not restored).
orvo::Result<std::string> IdnaAddressDomainToPunycode(std::string_view address);
orvo::Result<std::string> IdnaAddressDomainToUnicode(std::string_view address);

// RFC 3492 on one label, without the "xn--" prefix.
orvo::Result<std::string> PunycodeEncode(std::u32string_view label);
orvo::Result<std::u32string> PunycodeDecode(std::string_view encoded);

// Every label with characters outside ASCII as "xn--" and its Punycode.
orvo::Result<std::string> DomainToASCII(std::string_view domain);
// Every label that begins with "xn--" decoded.
orvo::Result<std::string> DomainToUnicode(std::string_view domain);

}  // namespace orvo::common::util
