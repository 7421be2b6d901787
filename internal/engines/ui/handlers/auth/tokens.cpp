// Access tokens and the refresh cookie.
#include <fmt/format.h>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/jwt/jwt.h"
#include "internal/common/util/secure/secure.h"
#include "internal/engines/ui/handlers/auth/auth.h"
#include "internal/plugins/settingsdb/cluster_status.h"

namespace orvo::engines::ui::handlers::auth {

namespace trace = orvo::common::trace;
namespace jsoncodec = orvo::common::jsoncodec;
namespace jwt = orvo::common::util::jwt;
namespace secure = orvo::common::util::secure;
namespace settingsdb = orvo::plugins::settingsdb;
using std::chrono::system_clock;

// Stands for a header without a bearer token. Once there is a token, each failure becomes
// ErrInvalidToken, and the cause is not told to the caller except through the expired flag.
const orvo::Error ErrAuthenticationFailed = orvo::NewError("authentication failed");
const orvo::Error ErrInvalidToken = orvo::NewError("invalid token");
const orvo::Error ErrAuthorizationFailed = orvo::NewError("Authorization failed");
const orvo::Error ErrRefreshTokenRequired = orvo::NewError("RefreshToken is required");

namespace {

// Used when a session sets no AccessTokenExpiresIn: a login at 12:00:00 then gives a token that is
// good until 12:05:00.
constexpr auto kDefaultAccessTokenLife = std::chrono::seconds(300);

// The claims of an access token: the sealed session data and the expiry.
struct JwtCustomClaims {
  // A signed JWT can be read by whoever holds it, so the user, the fingerprint and the
  // administrator flag travel encrypted in here.
  std::string Meta;
  // Whole seconds since 1970, the unit of the standard "exp" claim.
  int64_t Exp = 0;
};
BOOST_DESCRIBE_STRUCT(JwtCustomClaims, (), (Meta, Exp))
ORVO_FIELDS(JwtCustomClaims, {"Meta", "meta", "", 0}, {"Exp", "exp", "", jsoncodec::OmitEmpty})

}  // namespace

// Encrypts the claims into Meta, then signs Meta and the expiry together, so neither can be
// changed without the key. extractUserFromToken undoes the two layers in reverse order.
orvo::Result<std::pair<std::string, Time>> GenerateJwtToken(int64_t sessionId,
                                                            const std::string& user,
                                                            const std::string& fingerprint,
                                                            bool isAdmin, Time expiresAt) {
  auto sealed = secure::EncryptData(JwtRealClaims{sessionId, user, isAdmin, fingerprint});
  if (!sealed) return trace::Failure(sealed);
  // The cast drops the fraction: 12:05:00.9 is signed as 12:05:00, so the token can end up to a
  // second before the returned time.
  JwtCustomClaims claims{
      *sealed,
      std::chrono::duration_cast<std::chrono::seconds>(expiresAt.time_since_epoch()).count()};
  auto token =
      jwt::SignHS256(jsoncodec::ToValue(claims).as_object(), settingsdb::GetJWTSigningKey());
  if (!token) return trace::Failure(token);
  return std::pair{std::move(*token), expiresAt};
}

// The expired pointer may be null. It is set to false first, so the guards can rely on it after
// every kind of failure.
orvo::Result<TokenInfo> extractUserFromToken(const Ctx& c, bool* expired) {
  if (expired) *expired = false;
  std::string h = c.Header("Authorization");
  if (h.size() < 6 || h.compare(0, 6, "Bearer") != 0) return Fail(ErrAuthenticationFailed);
  // A view into h, which must stay alive and unchanged until the token is parsed. "Bearer  abc "
  // is trimmed to "abc".
  std::string_view token = std::string_view(h).substr(6);
  while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
  auto parsed = jwt::ParseHS256(token, settingsdb::GetJWTSigningKey());
  if (!parsed) {
    // Only a token whose signature held can have reached the expiry test.
    if (expired && trace::Is(parsed.error(), jwt::ErrTokenExpired)) *expired = true;
    return Fail(trace::Trace(ErrInvalidToken));
  }
  JwtCustomClaims claims;
  if (auto err = jsoncodec::FromValue(boost::json::value(*parsed), claims))
    return Fail(trace::Trace(ErrInvalidToken));
  TokenInfo info;
  if (auto err = secure::DecryptData(claims.Meta, info.Claims))
    return Fail(trace::Trace(ErrInvalidToken));
  info.Expiry = system_clock::time_point(std::chrono::seconds(claims.Exp));
  return info;
}

void SetRefreshTokenCookie(Ctx& c, const std::string& refreshToken, Time expiresIn,
                           const Realm& realm) {
  namespace http = boost::beast::http;
  auto left = std::chrono::duration_cast<std::chrono::seconds>(expiresIn - system_clock::now());
  // A session already past its end would give a negative number; Max-Age=0 makes the browser drop
  // the cookie at once.
  int64_t maxAge = left.count() < 0 ? 0 : left.count();
  // insert adds a header field where set would replace it, so both cookies are sent. Browsers
  // apply them in order: this one clears the old value, the next stores the new.
  c.Res().insert(http::field::set_cookie,
                 fmt::format("RefreshToken=; Path=/backend/auth/{}; HttpOnly; SameSite=Strict; "
                             "Max-Age=0",
                             realm));
  // The Path keeps the browser from sending the refresh token with requests outside the realm's
  // auth routes, and HttpOnly keeps it from page scripts.
  c.Res().insert(http::field::set_cookie,
                 fmt::format("RefreshToken={}; Path=/backend/auth/{}; HttpOnly; SameSite=Strict; "
                             "Max-Age={}",
                             refreshToken, realm, maxAge));
}

orvo::Result<AuthData> ReturnAuthData(Ctx& c, const types::AuthSession& session,
                                      bool includeSession, const Realm& realm) {
  Time expiry = session.AccessTokenExpiresIn ? *session.AccessTokenExpiresIn
                                             : system_clock::now() + kDefaultAccessTokenLife;
  // Made before the cookie is set, so a failure here leaves the response without a new refresh
  // cookie.
  auto token =
      GenerateJwtToken(session.ID, session.Email, session.Fingerprint, session.IsAdmin, expiry);
  if (!token) return trace::Failure(token);
  SetRefreshTokenCookie(c, session.RefreshToken, session.ExpiresIn, realm);
  AuthData data;
  data.AccessToken = token->first;
  data.ExpiresIn = token->second;
  data.Username = session.Email;
  data.IsAdmin = session.IsAdmin;
  // Optional because the session also holds the refresh token, which the client otherwise gets
  // only in the HttpOnly cookie.
  if (includeSession) data.Session = session;
  return data;
}

}  // namespace orvo::engines::ui::handlers::auth
