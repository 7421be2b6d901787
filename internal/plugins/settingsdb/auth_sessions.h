// Web login sessions: a login stores the user's password sealed with a key
// that only the client's refresh token carries; a refresh takes the session
// once and gives the password back for a new login.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/describe.hpp>

#include "internal/common/context.h"
#include "internal/common/jsoncodec/fields.h"
#include "internal/common/trace/error.h"
#include "internal/types/directory.h"

namespace orvo::plugins::settingsdb {

// The secret content of a refresh token, sealed inside it.
struct JwtRealClaims {
  std::string RefreshToken;  // the session row's refresh_token
  std::string PwdKey;        // the key of the session's sealed password
};
BOOST_DESCRIBE_STRUCT(JwtRealClaims, (), (RefreshToken, PwdKey))
ORVO_FIELDS(JwtRealClaims, {"RefreshToken", "refreshToken", "", 0}, {"PwdKey", "pwdKey", "", 0})

// The claims of a refresh token: the sealed JwtRealClaims only. No
// registered claim is set, so the token has no expiry of its own; the
// session row's does.
struct jwtRefreshToken {
  std::string Meta;
};
BOOST_DESCRIBE_STRUCT(jwtRefreshToken, (), (Meta))
ORVO_FIELDS(jwtRefreshToken, {"Meta", "meta", "", 0})

// A new session of the user. The returned session carries the signed
// refresh token in RefreshToken (the row's own token never leaves the
// database and the sealed claims) and the access token's expiry. More
// sessions of the user than maxSessionsPerUser are only reported.
orvo::Result<types::AuthSession> NewAuthSession(const common::Context& ctx,
                                                const std::string& email,
                                                const std::string& fingerprint,
                                                const std::string& password, bool isAdmin,
                                                const std::string& ip, int64_t maxSessionsPerUser);

// Takes the session of a refresh token out of the database and opens its
// password. Any failure gives no session and an empty password, with a
// debug line; neither the session's expiry nor its fingerprint is checked.
std::pair<std::optional<types::AuthSession>, std::string> TakeAuthSession(
    const common::Context& ctx, const std::string& cookieRefreshToken);

// Whether a session of the user with that fingerprint exists; false without
// a settings database.
orvo::Result<bool> CheckAuthSessionExists(const common::Context& ctx, const std::string& email,
                                          const std::string& fingerprint);

}  // namespace orvo::plugins::settingsdb
