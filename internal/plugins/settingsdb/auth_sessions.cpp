/*
 * Creates, redeems and checks web login sessions, splitting each secret between the database and
 * the client. NewAuthSession encrypts the password under a fresh key, stores only the encrypted
 * form, and puts the key with the row's token into encrypted claims inside a signed token.
 * TakeAuthSession goes the same way back: it opens the token, pops the row the token names and
 * decrypts the password with the key. Neither half gives the password alone. All three public
 * functions work through the shared Settings handle, loaded once per call.
 */
#include "internal/plugins/settingsdb/auth_sessions.h"

#include <fmt/format.h>

#include <mutex>

#include "config/sys.h"
#include "internal/common/journal/journal.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/jwt/jwt.h"
#include "internal/common/util/secure/secure.h"
#include "internal/common/util/tools/tools.h"
#include "internal/plugins/settingsdb/cluster_status.h"
#include "internal/plugins/settingsdb/plugin.h"

namespace orvo::plugins::settingsdb {

namespace trace = common::trace;
namespace journal = common::journal;
namespace jsoncodec = common::jsoncodec;
namespace jwt = common::util::jwt;
namespace tools = common::util::tools;
namespace secure = orvo::common::util::secure;
using std::chrono::system_clock;

namespace {

constexpr uint64_t kPwdKeyLetters = 32;

// The access token lives five minutes, or a day when the configured version is "dev".
system_clock::duration AccessTokenLife() {
  if (config::Cfg.Read([](const config::systemConfig& c) { return c.Version == "dev"; }))
    return std::chrono::hours(24);
  return std::chrono::minutes(5);
}

orvo::Result<std::string> SignRefreshToken(const std::string& sealedClaims) {
  auto claims = jsoncodec::ToValue(jwtRefreshToken{sealedClaims});
  auto token = jwt::SignHS256(claims.as_object(), GetJWTSigningKey());
  if (!token) return trace::Failure(token);
  return token;
}

// Undoes the two wrappings in reverse order: the signed token is parsed first, and only then is
// its Meta decrypted into the real claims.
orvo::Result<JwtRealClaims> OpenRefreshToken(const std::string& token) {
  auto claims = jwt::ParseHS256(token, GetJWTSigningKey());
  if (!claims) return trace::Failure(claims);
  jwtRefreshToken t;
  if (auto err = jsoncodec::FromValue(*claims, t)) return trace::Failure(err);
  JwtRealClaims real;
  if (auto err = secure::DecryptData(t.Meta, real)) return trace::Failure(err);
  return real;
}

}  // namespace

orvo::Result<types::AuthSession> NewAuthSession(const common::Context& ctx,
                                                const std::string& email,
                                                const std::string& fingerprint,
                                                const std::string& password, bool isAdmin,
                                                const std::string& ip, int64_t maxSessionsPerUser) {
  auto s = Settings.load();
  if (!s) return Fail(trace::Error("settings is nil"));
  auto count = s->CountAuthSessions(ctx, email);
  if (!count) return trace::Failure(count);
  // The count is taken before the new row is made and never blocks the login: with a limit of 5,
  // the warning appears from 6 existing sessions on. A failed count, however, does end the login.
  if (*count > maxSessionsPerUser)
    journal::WEBWarning(
        fmt::format("Too many auth sessions for user [{}]. Count: {}", email, *count));

  // Each session gets its own random key, so the key from one token does not open the password of
  // another session.
  std::string pwdKey = tools::GenRandomString(kPwdKeyLetters);
  auto sealedPassword = tools::EncryptString(password, pwdKey);
  if (!sealedPassword) return trace::Failure(sealedPassword);
  auto session = s->CreateAuthSession(ctx, email, fingerprint, *sealedPassword, isAdmin, ip);
  if (!session) return trace::Failure(session);

  // This must run before RefreshToken is overwritten below, because at this point the field still
  // holds the row's own token, which TakeAuthSession later needs to find the row.
  auto sealedClaims = secure::EncryptData(JwtRealClaims{session->RefreshToken, pwdKey});
  if (!sealedClaims) return trace::Failure(sealedClaims);
  auto token = SignRefreshToken(*sealedClaims);
  if (!token) return trace::Failure(token);
  session->RefreshToken = *token;
  session->AccessTokenExpiresIn = system_clock::now() + AccessTokenLife();
  return session;
}

std::pair<std::optional<types::AuthSession>, std::string> TakeAuthSession(
    const common::Context& ctx, const std::string& cookieRefreshToken) {
  auto s = Settings.load();
  if (!s) return {};
  auto claims = OpenRefreshToken(cookieRefreshToken);
  if (!claims) {
    journal::Debug(trace::Trace(claims.error()));
    return {};
  }
  // Popping makes the token good for one use: a second call with the same cookie finds no row.
  auto session = s->PopAuthSession(ctx, claims->RefreshToken);
  if (!session) {
    journal::Debug(trace::Trace(session.error()));
    return {};
  }
  // The call succeeded but gave no session; this is an ordinary outcome, so no debug line is
  // written.
  if (!*session) return {};
  // The session is gone from here on, also when its password does not open.
  auto password = tools::DecryptString((*session)->PasswordCrypted, claims->PwdKey);
  if (!password) {
    journal::Debug(trace::Trace(password.error()));
    return {};
  }
  return {std::move(*session), std::move(*password)};
}

orvo::Result<bool> CheckAuthSessionExists(const common::Context& ctx, const std::string& email,
                                          const std::string& fingerprint) {
  auto s = Settings.load();
  // Without settings the answer is a plain false, while a failed query is passed on as an error,
  // so callers can tell "no session" from "could not check".
  if (!s) return false;
  auto ok = s->CheckAuthSessionExists(ctx, email, fingerprint);
  if (!ok) return trace::Failure(ok);
  return ok;
}

}  // namespace orvo::plugins::settingsdb
