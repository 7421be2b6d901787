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

// Compresses replies with gzip at the level for clients that accept it.
Middleware Gzip(int level);

}  // namespace orvo::engines::router
