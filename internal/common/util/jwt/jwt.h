// Compact JSON Web Tokens signed with HMAC-SHA-256 (HS256). The algorithm is
// pinned: a token whose header names any other algorithm, "none" included,
// is refused before its signature is looked at, so a key can never be used
// with an algorithm the signer did not choose.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "internal/common/trace/error.h"

namespace orvo::common::util::jwt {

using Time = std::chrono::system_clock::time_point;

extern const orvo::Error ErrTokenMalformed;    // "token is malformed"
extern const orvo::Error ErrSignatureInvalid;  // "signature is invalid"
extern const orvo::Error ErrTokenExpired;      // "token is expired"
extern const orvo::Error ErrTokenNotValidYet;  // "token is not valid yet"
extern const orvo::Error ErrInvalidClaims;     // "token has invalid claims"

// The token of the claims: header {"alg":"HS256","typ":"JWT"}, the claims
// as given, the signature under key (its bytes).
orvo::Result<std::string> SignHS256(const boost::json::object& claims, std::string_view key);

// The claims of a token that key signed with HS256. A header naming another
// algorithm fails with "unexpected signing method: %v". The registered
// claims are checked at now when present: "exp" must lie after it, "nbf" not
// after it; either of them not a number fails with ErrInvalidClaims.
orvo::Result<boost::json::object> ParseHS256(std::string_view token, std::string_view key,
                                             Time now = std::chrono::system_clock::now());

}  // namespace orvo::common::util::jwt
