// Logins of the web API: access tokens (HS256, their session data sealed in
// the claim "meta"), the refresh cookie, the login, refresh and logout
// routes, and the guards of the protected route groups.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "internal/common/context.h"
#include "internal/common/jsoncodec/fields.h"
#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"
#include "internal/engines/router/typed/typed.h"
#include "internal/types/directory.h"

namespace orvo::engines::ui::handlers::auth {

using Time = std::chrono::system_clock::time_point;
using router::Ctx;

// The login route group a refresh cookie belongs to: "ui" for the
// administration interface, "zarn" for the webmail engines.
using Realm = std::string;
inline const Realm kRealmUI = "ui";

// The sealed content of an access token.
struct JwtRealClaims {
  int64_t SessionId = 0;  // 0 for the administrator's in-memory session
  std::string User;
  bool IsAdmin = false;
  std::string Fingerprint;
};
BOOST_DESCRIBE_STRUCT(JwtRealClaims, (), (SessionId, User, IsAdmin, Fingerprint))
ORVO_FIELDS(JwtRealClaims, {"SessionId", "sessionId", "", 0}, {"User", "user", "", 0},
            {"IsAdmin", "isAdmin", "", 0}, {"Fingerprint", "fingerprint", "", 0})

// The reply of a login or refresh.
struct AuthData {
  std::string AccessToken;
  Time ExpiresIn{};
  std::string Username;
  bool IsAdmin = false;
  std::optional<types::AuthSession> Session;
};
BOOST_DESCRIBE_STRUCT(AuthData, (), (AccessToken, ExpiresIn, Username, IsAdmin, Session))
ORVO_FIELDS(AuthData, {"AccessToken", "accessToken", "", 0}, {"ExpiresIn", "expiresIn", "", 0},
            {"Username", "username", "", 0}, {"IsAdmin", "isAdmin", "", 0},
            {"Session", "session", "", common::jsoncodec::OmitEmpty})

extern const orvo::Error ErrAuthenticationFailed;  // "authentication failed"
extern const orvo::Error ErrInvalidToken;          // "invalid token"
extern const orvo::Error ErrAuthorizationFailed;   // "Authorization failed"
extern const orvo::Error ErrRefreshTokenRequired;  // "RefreshToken is required"

// A signed access token for the session data and its expiry (the token's
// "exp" is cut to whole seconds, the returned expiry is not).
orvo::Result<std::pair<std::string, Time>> GenerateJwtToken(int64_t sessionId,
                                                            const std::string& user,
                                                            const std::string& fingerprint,
                                                            bool isAdmin, Time expiresAt);

struct TokenInfo {
  JwtRealClaims Claims;
  Time Expiry{};
};

// The bearer token of the request, verified (HS256 under the cluster's
// signing key and nothing else; "exp" in the future) and opened.
// ErrAuthenticationFailed without a usable "Authorization" header,
// ErrInvalidToken for any fault of the token; expired is set when the
// token's only fault is its age.
orvo::Result<TokenInfo> extractUserFromToken(const Ctx& c, bool* expired = nullptr);

// The reply of a login for the session: an access token for the session's
// own access-token expiry (300 seconds from now when it has none) and the
// refresh cookie of the realm. The session goes into the reply only when
// asked.
orvo::Result<AuthData> ReturnAuthData(Ctx& c, const types::AuthSession& session,
                                      bool includeSession, const Realm& realm);

// Two Set-Cookie lines: one clearing an older cookie of the realm's path,
// then the refresh token's, living until the session's expiry.
void SetRefreshTokenCookie(Ctx& c, const std::string& refreshToken, Time expiresIn,
                           const Realm& realm);

// The shared login check of the web logins: bans, the built-in
// administrator or the user directory, then a stored session. Refusals are
// ErrAuthorizationFailed (traced); a failure of the session store comes back
// as it is.
orvo::Result<types::AuthSession> WebAuthHelper(const common::Context& ctx, const std::string& user,
                                               const std::string& password,
                                               const std::string& fingerprint, bool isAdmin,
                                               const std::string& ip);

// A login against the user directory: the mailbox address it resolves to,
// or none when it is refused (every refusal is logged; refused credentials
// count a failed login of the client address).
std::optional<std::string> checkAuth(const common::Context& ctx, const std::string& user,
                                     const std::string& password, const std::string& ip);

// Whether the credentials are the built-in administrator's: the user name
// "admin" exactly and the INI password, compared in constant time. An empty
// INI password admits nobody.
bool IsBuiltInAdmin(const std::string& user, const std::string& password);

// POST /login, /refresh and /logout on the group.
void RegisterApi(router::Group& g);

// The token check and then the session check, in front of every route of
// the group; they set the request values "user", "lp", "domain" and
// "isAdmin".
void SetAuth(router::Group& g);
// The token and session check of typed operations: 401 problem documents
// "Invalid token", "Token expired" and "Session not found" through the API's
// error writer; on success the request values "user", "lp", "domain" and
// "isAdmin" are set on the router's request context.
router::typed::Middleware TypedAuthMiddleware(const router::typed::API& api);

// Lets only requests with a true "isAdmin" through; 401 for the others.
router::Middleware OnlyAdmin();

// Counts a failed login of the client address in the cluster's count, which
// bans it at the limit; nothing without a settings database, where only the
// login itself counts, in this process (the built-in administrator is the one
// account there is to guess).
void CountFailedLogin(const Ctx& c);

}  // namespace orvo::engines::ui::handlers::auth
