/*
 * Wraps route handlers in two checks that depend on their order. Auth turns the Authorization
 * header into a login, applies the refusals that can follow it, and stores the result in the
 * request context before calling the next handler. DAVUserPathCheck reads the user back from that
 * context, so it has to run behind Auth: without it the stored user is empty and every path that
 * names a user gets 403.
 */
#include "internal/engines/web/middlewares/middlewares.h"

#include <optional>
#include <utility>

#include "internal/common/journal/journal.h"
#include "internal/common/util/base64.h"
#include "internal/common/util/tools/tools.h"
#include "internal/engines/auth/auth.h"
#include "internal/engines/mail/extensions/cidr_access/cidr_access.h"
#include "internal/plugins/settingsdb/cluster_status.h"

namespace orvo::engines::web::middlewares {

namespace http = boost::beast::http;
namespace journal = common::journal;
using router::Ctx;

namespace {

struct Credentials {
  std::string user;
  std::string password;
};

// RFC 7617: the scheme in any case, standard base64, the user name up to
// the first ":".
std::optional<Credentials> BasicCredentials(const Ctx& c) {
  std::string h = c.Header("Authorization");
  // The space belongs to the scheme, so "Basic" alone is too short and "BASIC x" passes this step.
  constexpr std::string_view scheme = "basic ";
  if (h.size() < scheme.size()) return std::nullopt;
  for (size_t i = 0; i < scheme.size(); i++) {
    char ch = h[i];
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    if (ch != scheme[i]) return std::nullopt;
  }
  std::string decoded;
  // Base64Decode returns an error, so a true value means that the text could not be decoded.
  if (common::util::Base64Decode(std::string_view(h).substr(scheme.size()), decoded))
    return std::nullopt;
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Later colons stay in the password: "bob:a:b" gives the user bob and the password a:b.
  return Credentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

orvo::Error Unauthorized(Ctx& c) {
  c.Res().set(http::field::www_authenticate, middlewares::Challenge);
  return c.NoContent(401);
}

}  // namespace

router::Handler Auth(router::Handler next) {
  return [next = std::move(next)](Ctx& c) -> orvo::Error {
    auto cred = BasicCredentials(c);
    // A request without readable credentials is answered before any login is tried, so it does not
    // count towards the ban.
    if (!cred) return Unauthorized(c);
    std::string ip = c.RealIP();
    auto login = auth::AuthHelper(c.Context(), cred->user, cred->password, auth::DirectoryAuth,
                                  auth::DirectoryFindUser);
    // A login that succeeds but names no user counts as a failed one.
    if (!login || login->User.empty()) {
      if (!login) journal::Debug(login.error());
      auto f = auth::MarkAuthFailedAndCloseConn(c.Context(), ip);
      if (f.err) journal::Debug(f.err);
      if (f.banned) return c.NoContent(403);
      return Unauthorized(c);
    }
    if (auto err =
            mail::extensions::cidr_access::Check(c.Context(), login->User, login->MasterUser, ip)) {
      journal::Debug(err);
      return c.NoContent(403);
    }
    // The password was accepted, so no failed login is recorded here.
    if (plugins::settingsdb::IsMailboxRenaming(login->User)) return c.NoContent(401);
    // The values are stored as std::string because GetUser and GetDomain read them back as that
    // type.
    common::Context ctx =
        common::WithValue(c.Context(), std::string(UserKey), std::string(login->User));
    ctx = common::WithValue(ctx, std::string(MasterUserKey), std::string(login->MasterUser));
    ctx = common::WithValue(ctx, std::string(DomainKey),
                            common::util::tools::SplitEmail(login->User).Domain);
    // Must come before next, which finds the user only in the replaced context.
    c.SetContext(std::move(ctx));
    return next(c);
  };
}

router::Handler DAVUserPathCheck(router::Handler next) {
  return [next = std::move(next)](Ctx& c) -> orvo::Error {
    std::string raw = c.RawPath();
    std::string path = router::PathUnescape(raw).value_or(raw);
    // "", the mount prefix, the user, then the rest.
    std::vector<std::string_view> pieces;
    // The pieces are views into path, which has to outlive them. "/caldav/bob/work" splits into
    // "", "caldav", "bob" and "work".
    std::string_view rest = path;
    for (;;) {
      size_t slash = rest.find('/');
      pieces.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    // "/caldav/" gives an empty third piece and passes.
    if (pieces.size() >= 3 && !pieces[2].empty() && pieces[2] != GetUser(c.Context()))
      return c.NoContent(403);
    return next(c);
  };
}

std::string GetUser(const common::Context& ctx) {
  return ctx.ValueAs<std::string>(std::string(UserKey)).value_or("");
}

std::string GetDomain(const common::Context& ctx) {
  return ctx.ValueAs<std::string>(std::string(DomainKey)).value_or("");
}

}  // namespace orvo::engines::web::middlewares
