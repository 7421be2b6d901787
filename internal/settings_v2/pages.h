// The server's own base URL from the settings.
#pragma once

#include <string>

#include "internal/common/context.h"

namespace orvo::settings_v2 {

// "https://server:port" when the TLS files exist, else "http://server:port",
// with Srv.ServerName and the port of the DAV server (dav) or of the web
// interface (INI). Empty when the settings cannot be read.
std::string GetServerHostname(const common::Context& ctx, bool dav);

}  // namespace orvo::settings_v2
