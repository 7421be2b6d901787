// The middlewares every web engine puts in front of its routes: panic
// recovery, CORS and gzip compression.
#pragma once

#include <string>
#include <vector>

#include "internal/engines/router/router.h"

namespace orvo::engines::router {

// Catches a fault (an exception) of everything after it: the fault and the
// stack of its task (at most 4096 bytes) become a traced error written to
// the debug log, and the request fails with HTTP 500.
Middleware Recover();

struct CORSConfig {
  // Exact origins, or patterns where "*" stands for any run of characters.
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  std::vector<std::string> ExposeHeaders;
};

// Answers preflight requests (OPTIONS) itself; adds the CORS headers to the
// replies of allowed origins and nothing for any other origin.
Middleware CORS(CORSConfig cfg);
// Whether origin matches an allowed origin or pattern.
bool OriginAllowed(const CORSConfig& cfg, const std::string& origin);

// Refuses with HTTP 403 the requests below prefix that a page of another
// site can make a browser send with the user's cookies: for every method
// but GET, HEAD and OPTIONS, an Origin that is neither the request's own
// host nor an allowed origin of cors, or a request that carries nothing a
// plain form cannot (a JSON content type, an X-Requested-With or an
// Authorization header: a cross-origin script may send those only after a
// preflight that cors allows). A request that matches no route is left to
// its 404 or 405.
Middleware RefuseCrossSiteWrites(std::string prefix, CORSConfig cors);

// Compresses replies with gzip at the level for clients that accept it.
Middleware Gzip(int level);

}  // namespace orvo::engines::router
