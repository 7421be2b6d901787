// Tokens of shared free-time pages and the server's own base URL.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/context.h"

namespace orvo::common::util {

// A fresh random token that carries the domain.
std::string NewSharedPageToken(std::string_view domain);

// The domain inside a token; whatever decodes from a damaged token's intact
// beginning is used. Empty when there is none.
std::string GetDomainFromSharedPageToken(std::string_view token);

// "https://server:port" when the TLS files exist, else "http://server:port",
// with Srv.ServerName and the port of the DAV server (dav) or of the web
// interface (INI). Empty when the settings cannot be read.
std::string GetServerHostname(const common::Context& ctx, bool dav);

}  // namespace orvo::common::util
