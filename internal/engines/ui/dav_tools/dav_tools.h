// What the DAV web server's router answers with: the web API's envelope for
// its JSON routes, and the administration frontend for every path that
// matches none of its routes.
#pragma once

#include <string_view>

#include "internal/engines/router/router.h"
#include "internal/engines/router/static.h"
#include "internal/engines/ui/tools/tools.h"

namespace orvo::engines::ui::dav_tools {

using router::Ctx;
using tools::ServeData;
using tools::ServeError;

// The redirect location of a path of the frontend that is no file.
inline constexpr std::string_view kRedirectFormat = "/?redirect={}";

// Serves the tree's files; a name that is not found goes 307 to
// redirectFormat filled with the raw request URI, an undecodable path or
// unreadable file answers 500 without a body.
orvo::Error FSHandler(Ctx& c, const router::FileTree& tree,
                      std::string_view redirectFormat = kRedirectFormat);

// The handler the DAV server puts behind its routes: the administration
// frontend with the redirect of the frontend's deep links.
orvo::Error Frontend(Ctx& c);

}  // namespace orvo::engines::ui::dav_tools
