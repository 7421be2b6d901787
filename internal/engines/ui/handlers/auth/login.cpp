// The login routes, the shared login check and the guards.
#include <openssl/crypto.h>

#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "config/ini.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/tools/tools.h"
#include "internal/engines/auth/auth.h"
#include "internal/engines/mail/extensions/cidr_access/cidr_access.h"
#include "internal/engines/mail/mbox/mbox.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/handlers/auth/auth.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/settingsdb/auth_sessions.h"
#include "internal/plugins/settingsdb/cluster_status.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::ui::handlers::auth {

namespace trace = orvo::common::trace;
namespace journal = orvo::common::journal;
namespace settingsdb = orvo::plugins::settingsdb;
namespace util = orvo::common::util;
using std::chrono::system_clock;

namespace {

// Login applies this to the administrator session it builds in memory. It reaches the browser as
// the refresh cookie's Max-Age of about 2,592,000 seconds, while the access token takes its own,
// much shorter default.
constexpr auto kAdminMemSessionLife = std::chrono::hours(24 * 30);
// The first handler of SetAuth leaves the parsed token under this key and the second reads it back
// as TokenInfo. Key and type must agree, or every request gets a 401.
constexpr const char* kTokenKey = "orvo.authToken";

struct loginRequest {
  std::string Username;
  std::string Password;
  std::string Fingerprint;
};
BOOST_DESCRIBE_STRUCT(loginRequest, (), (Username, Password, Fingerprint))
ORVO_FIELDS(loginRequest, {"Username", "username", "", 0}, {"Password", "password", "", 0},
            {"Fingerprint", "fingerprint", "", 0})

struct refreshRequest {
  std::string Fingerprint;
};
BOOST_DESCRIBE_STRUCT(refreshRequest, (), (Fingerprint))
ORVO_FIELDS(refreshRequest, {"Fingerprint", "fingerprint", "", 0})

bool HaveSettingsDB() { return settingsdb::Settings.load() != nullptr; }

// The request values of an accepted token for the handlers behind the guards.
void SetRequestValues(Ctx& c, const JwtRealClaims& claims) {
  // The keys set below are a contract with the handlers: the sharing routes read "user" as the
  // acting account and, on the user's side, "domain" as the domain to work in.
  auto parts = util::tools::SplitEmail(claims.User);
  c.Set("user", parts.Email);
  c.Set("lp", parts.LocalPart);
  c.Set("domain", parts.Domain);
  c.Set("isAdmin", claims.IsAdmin);
}

// Without a settings database nothing else counts failed logins, and the
// built-in administrator is the one account there is to guess: its
// failures are counted and banned in this process.
class MemoryBans {
 public:
  // The fifth failure inside kLookup bans. Failures at minutes 0, 3, 6, 9 and 12 ban at minute 12;
  // with the last one at minute 16 instead, the first has dropped out and only four count.
  static constexpr int kMaxFailed = 5;
  static constexpr auto kLookup = std::chrono::minutes(15);
  // Runs from the failure that caused the ban. Tries during the ban do not extend it, since Login
  // returns before it calls Failed.
  static constexpr auto kBanTime = std::chrono::minutes(15);

  // True when this failure banned the address.
  bool Failed(const std::string& ip) {
    // One mutex covers both maps, so other threads see the move from failed_ to banned_ as a
    // single step.
    std::lock_guard lk(mu_);
    // The steady clock does not jump when the system time is set, so a clock change neither
    // shortens nor stretches a ban.
    auto now = std::chrono::steady_clock::now();
    auto& f = failed_[ip];
    while (!f.empty() && now - f.front() > kLookup) f.pop_front();
    f.push_back(now);
    if (int(f.size()) < kMaxFailed) return false;
    // The count starts over with the ban: once it has run out, five new failures are needed for
    // the next.
    failed_.erase(ip);
    banned_[ip] = now;
    return true;
  }

  bool Banned(const std::string& ip) {
    std::lock_guard lk(mu_);
    auto it = banned_.find(ip);
    if (it == banned_.end()) return false;
    // A ban that has run out is dropped when its address is next asked about; no timer clears it.
    if (std::chrono::steady_clock::now() - it->second > kBanTime) {
      banned_.erase(it);
      return false;
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> failed_;
  std::map<std::string, std::chrono::steady_clock::time_point> banned_;
};

// The static is built on first use, which C++ makes safe between threads. Counts and bans are lost
// when the process restarts.
MemoryBans& MemBans() {
  static MemoryBans bans;
  return bans;
}

// Login gives this one reply for a ban, a wrong password and a refused mailbox; the difference
// shows only in the journal.
orvo::Error AuthFailedReply(Ctx& c) { return tools::ServeError(c, ErrAuthorizationFailed); }

void LogAuth(std::string_view what, const std::string& user, const std::string& ip) {
  journal::WEBInfo(fmt::format("{}. User [{}]. Client [{}]", what, user, ip));
}

// Shared ending of Login and Refresh. ReturnAuthData also adds the cookie headers to the response,
// so it must run before the data is served.
orvo::Error AnswerSession(Ctx& c, const types::AuthSession& session) {
  auto data = ReturnAuthData(c, session, false, kRealmUI);
  if (!data) return tools::ServeError(c, data.error());
  return tools::ServeData(c, *data);
}

orvo::Error Login(Ctx& c) {
  loginRequest in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  std::string ip = c.RealIP();
  // Needed by both branches: WebAuthHelper takes it as a flag and compares the password again, the
  // branch without a database relies on it alone.
  bool isAdmin = IsBuiltInAdmin(in.Username, in.Password);
  types::AuthSession session;
  if (HaveSettingsDB()) {
    auto s = WebAuthHelper(c.Context(), in.Username, in.Password, in.Fingerprint, isAdmin, ip);
    if (!s) {
      journal::Debug(s.error());
      return AuthFailedReply(c);
    }
    session = std::move(*s);
  } else {
    // Tested before the result of the password check is used, so even the right password is
    // refused while the address is banned.
    if (MemBans().Banned(ip)) {
      LogAuth("Banned", in.Username, ip);
      return AuthFailedReply(c);
    }
    if (!isAdmin) {
      LogAuth("Auth failed", in.Username, ip);
      // True only for the failure that reaches the limit, so the warning and the closing of the
      // connection come once for each ban.
      if (MemBans().Failed(ip)) {
        journal::SecurityWarn(fmt::format("Client IP {} banned.", ip));
        if (auto conn = engines::ConnFromContext(c.Context())) conn->Close();
      }
      return AuthFailedReply(c);
    }
    auto now = system_clock::now();
    // Nothing is stored, so no session id and no refresh token are assigned here, and the access
    // token gets its default life.
    session.Email = in.Username;
    session.IsAdmin = true;
    session.IP = ip;
    session.Fingerprint = in.Fingerprint;
    session.ExpiresIn = now + kAdminMemSessionLife;
    session.CreatedAt = now;
  }
  LogAuth("Auth completed", session.Email, ip);
  return AnswerSession(c, session);
}

// Trades a refresh token for a new session. The old session is taken from the store, and
// WebAuthHelper runs the whole login again with the password that came with it, so a password
// changed since then or a ban is noticed here.
orvo::Error Refresh(Ctx& c) {
  refreshRequest in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  auto cookie = c.Cookie("RefreshToken");
  if (!cookie || cookie->empty()) return tools::ServeError(c, ErrRefreshTokenRequired);
  auto [session, password] = settingsdb::TakeAuthSession(c.Context(), *cookie);
  if (!session) {
    CountFailedLogin(c);
    return tools::Serve401(c);
  }
  // The session has been taken already, so a request refused here has used up its refresh token
  // too. An expiry equal to the current moment still passes.
  if (session->Fingerprint != in.Fingerprint || session->ExpiresIn < system_clock::now()) {
    CountFailedLogin(c);
    return tools::Serve401(c);
  }
  auto fresh = WebAuthHelper(c.Context(), session->Email, password, in.Fingerprint,
                             session->IsAdmin, c.RealIP());
  if (!fresh) {
    journal::Debug(fresh.error());
    return AuthFailedReply(c);
  }
  return AnswerSession(c, *fresh);
}

orvo::Error Logout(Ctx& c) {
  // Without a settings database there is no stored session to end: the
  // administrator's tokens simply run out.
  if (!HaveSettingsDB()) return tools::ServeData(c);
  auto cookie = c.Cookie("RefreshToken");
  if (!cookie || cookie->empty()) return tools::ServeError(c, ErrRefreshTokenRequired);
  // The result is ignored, so logging out twice or with an old token also answers with success.
  std::ignore = settingsdb::TakeAuthSession(c.Context(), *cookie);
  return tools::ServeData(c);
}

}  // namespace

// The name must match exactly, so "Admin" is an ordinary user. An empty configured password turns
// the account off, since nothing can match it.
bool IsBuiltInAdmin(const std::string& user, const std::string& password) {
  if (user != "admin") return false;
  const std::string& want = config::Ini.WEB.AdminPassword;
  // CRYPTO_memcmp reads want.size() bytes from both buffers, so without the size test a shorter
  // password would be read past its end.
  if (want.empty() || password.size() != want.size()) return false;
  // The time of this comparison does not depend on where the first difference lies, so it does not
  // tell how many leading characters were right.
  return CRYPTO_memcmp(password.data(), want.data(), want.size()) == 0;
}

// An error while counting is only journaled, because the caller sends its refusal either way.
void CountFailedLogin(const Ctx& c) {
  std::string ip = c.RealIP();
  auto f = engines::auth::MarkAuthFailedAndCloseConn(c.Context(), ip);
  if (f.err) journal::Debug(f.err);
}

// Checks the credentials, the address rules, a running rename and the mailbox, in that order. Only
// the first step counts a failed login; the later ones refuse somebody whose password was right.
// Callers must go on with the returned address, not with the name typed in.
std::optional<std::string> checkAuth(const common::Context& ctx, const std::string& user,
                                     const std::string& password, const std::string& ip) {
  auto login = engines::auth::AuthHelper(ctx, user, password, engines::auth::DirectoryAuth,
                                         engines::auth::DirectoryFindUser);
  // An answer without a user is refused like an error, but only the error case has an error() to
  // journal.
  if (!login || login->User.empty()) {
    if (!login) journal::Debug(login.error());
    LogAuth("Auth failed", user, ip);
    auto f = engines::auth::MarkAuthFailedAndCloseConn(ctx, ip);
    if (f.err) journal::Debug(f.err);
    return std::nullopt;
  }
  const std::string& address = login->User;
  if (auto err = mail::extensions::cidr_access::Check(ctx, address, "", ip)) {
    journal::WEBInfo(fmt::format("Auth failed by cidr access.  User [{}]. Client [{}]. Error: {}",
                                 user, ip, trace::UnTrace(err).Text()));
    return std::nullopt;
  }
  if (settingsdb::IsMailboxRenaming(address)) {
    LogAuth("Auth failed by mailbox rename", user, ip);
    return std::nullopt;
  }
  // Created only to learn whether it can be; it is closed at once, and a failure to close does not
  // undo the login.
  auto mbox = mail::mbox::NewMBox(ctx, address);
  if (!mbox) {
    journal::Debug(mbox.error());
    LogAuth("Auth failed by new mbox", user, ip);
    return std::nullopt;
  }
  std::ignore = (*mbox)->Close(ctx);
  return address;
}

orvo::Result<types::AuthSession> WebAuthHelper(const common::Context& ctx, const std::string& user,
                                               const std::string& password,
                                               const std::string& fingerprint, bool isAdmin,
                                               const std::string& ip) {
  auto banned = engines::auth::IsBanned(ctx, ip);
  // When the ban state cannot be read, nobody gets in, not even with the right password.
  if (!banned) return Fail(trace::Trace(ErrAuthorizationFailed));
  if (*banned) {
    LogAuth("Banned", user, ip);
    return Fail(trace::Trace(ErrAuthorizationFailed));
  }
  std::string sessionUser;
  // Refresh passes the flag of an earlier session, so the flag alone does not skip checkAuth: name
  // and password must also match the current configuration.
  if (isAdmin && IsBuiltInAdmin(user, password)) {
    sessionUser = user;
  } else {
    auto address = checkAuth(ctx, user, password, ip);
    if (!address) return Fail(trace::Trace(ErrAuthorizationFailed));
    sessionUser = *address;
  }
  // The password goes along with the session because Refresh needs it to run the login again.
  auto session = settingsdb::NewAuthSession(ctx, sessionUser, fingerprint, password, isAdmin, ip,
                                            settings_v2::S->Zarn.MaxSessionsPerUser.Get());
  if (!session) return trace::Failure(session);
  return session;
}

// No guard is added here: clients come to these routes before they have an access token or after
// it has run out.
void RegisterApi(router::Group& g) {
  g.POST("/login", Login);
  g.POST("/refresh", Refresh);
  g.POST("/logout", Logout);
}

// The order of the two handlers matters: the first leaves the token in the context, the second
// checks it. Swapped, the second would find none and refuse everything.
void SetAuth(router::Group& g) {
  // The token: signed HS256 with the cluster's key, not expired, well
  // formed. An expired token that is otherwise sound is no guess at
  // anybody's credentials, so it is refused without counting: a client
  // holding an old token must not get its own users banned.
  g.Use([](router::Handler next) -> router::Handler {
    return [next = std::move(next)](Ctx& c) -> orvo::Error {
      bool expired = false;
      auto token = extractUserFromToken(c, &expired);
      if (!token) {
        if (!expired) CountFailedLogin(c);
        return tools::Serve401(c);
      }
      c.Set(kTokenKey, *token);
      return next(c);
    };
  });
  // The session behind the token.
  g.Use([](router::Handler next) -> router::Handler {
    return [next = std::move(next)](Ctx& c) -> orvo::Error {
      auto token = c.GetAs<TokenInfo>(kTokenKey);
      bool ok = token && token->Expiry >= system_clock::now();
      if (ok) {
        // Set before the session is checked, which does no harm: on a refusal next is not called.
        SetRequestValues(c, token->Claims);
        if (!HaveSettingsDB()) {
          // There are no session rows in this mode, and Login issues tokens to the administrator
          // alone.
          ok = token->Claims.IsAdmin;
        } else {
          // The lookup goes by user and fingerprint, not by session id, so an access token from
          // before a refresh still finds the session that replaced the old one.
          auto exists = settingsdb::CheckAuthSessionExists(c.Context(), token->Claims.User,
                                                           token->Claims.Fingerprint);
          ok = exists && *exists;
        }
      }
      if (!ok) {
        CountFailedLogin(c);
        return tools::Serve401(c);
      }
      return next(c);
    };
  });
}

// Makes the checks of SetAuth in one step for typed routes, with a reason in the reply. Without a
// settings database found stays false, so every token is refused here, the administrator's
// included.
router::typed::Middleware TypedAuthMiddleware(const router::typed::API& api) {
  return [api](router::typed::OpContext& ctx, const router::typed::Next& next) {
    Ctx& c = tools::GetRouterCtx(ctx.Context());
    // The list entry carries the traced error's whole text, as the typed
    // replies of the webmail show their errors.
    auto refuse = [&](const std::string& detail, bool count) {
      router::typed::WriteErr(api, ctx, 401, detail, {trace::Error(detail)});
      if (count) CountFailedLogin(c);
    };
    bool expired = false;
    auto token = extractUserFromToken(c, &expired);
    // An expired but otherwise sound token is no guess at anybody's
    // credentials: refused without counting, as on the other guards.
    if (!token) return refuse(expired ? "Token expired" : "Invalid token", !expired);
    if (token->Expiry < system_clock::now()) return refuse("Token expired", false);
    bool found = false;
    if (HaveSettingsDB()) {
      auto exists = settingsdb::CheckAuthSessionExists(c.Context(), token->Claims.User,
                                                       token->Claims.Fingerprint);
      if (!exists) journal::Debug(exists.error());
      found = exists && *exists;
    }
    if (!found) return refuse("Session not found", true);
    SetRequestValues(c, token->Claims);
    next(ctx);
  };
}

// Refuses with 401 but counts no failed login, so a signed-in user who tries an administrator's
// route does not get the address banned.
router::Middleware OnlyAdmin() {
  return [](router::Handler next) -> router::Handler {
    return [next = std::move(next)](Ctx& c) -> orvo::Error {
      if (!tools::IsAdmin(c)) return tools::Serve401(c);
      return next(c);
    };
  };
}

}  // namespace orvo::engines::ui::handlers::auth
