// The name tables of the charset lookup (used by charset.cpp only). Each
// returns the conversion target for a lower-case name: an iconv name,
// "UTF-8" or "US-ASCII", or the empty text for a charset that is known but
// has no conversion; nothing when the name is unknown.
#pragma once

#include <optional>
#include <string_view>

namespace orvo::common::rawmessage::charsetnames {

std::optional<std::string_view> Table(std::string_view lowerName);
std::optional<std::string_view> IANA(std::string_view lowerName);
std::optional<std::string_view> WHATWG(std::string_view lowerName);

}  // namespace orvo::common::rawmessage::charsetnames
