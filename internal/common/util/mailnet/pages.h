// Tokens of shared free-time pages.
#pragma once

#include <string>
#include <string_view>

namespace orvo::common::util::mailnet {

// A fresh random token that carries the domain.
std::string NewSharedPageToken(std::string_view domain);

// The domain inside a token; whatever decodes from a damaged token's intact
// beginning is used. Empty when there is none.
std::string GetDomainFromSharedPageToken(std::string_view token);

}  // namespace orvo::common::util::mailnet
