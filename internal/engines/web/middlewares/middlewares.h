// The guards of the DAV web server's CalDAV and CardDAV routes: HTTP Basic
// authentication through the shared login helper, with the failed-login
// ban, the CIDR access policy and the rename lock, and the check that a
// path under a DAV prefix names the authenticated user.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/context.h"
#include "internal/engines/router/router.h"

namespace orvo::engines::web::middlewares {

// The request context values that Auth sets.
inline constexpr std::string_view UserKey = "user";
inline constexpr std::string_view MasterUserKey = "master_user";
inline constexpr std::string_view DomainKey = "domain";

// The challenge of a request without acceptable credentials.
inline constexpr std::string_view Challenge = "Basic realm=OrvoWebServices";

// Lets in requests with valid Basic credentials of a mailbox (or of a
// master user for it) and puts the mailbox, the master user and the
// mailbox's domain into the request context. No or unreadable credentials
// and failed logins answer 401 with the challenge, a failed login that
// bans the client 403 (its connection already closed), a login the CIDR
// policy refuses 403, and a mailbox under rename 401 without the challenge.
router::Handler Auth(router::Handler next);

// Refuses with 403 a path whose piece after the mount prefix names another
// user than the authenticated one; a path without that piece passes.
router::Handler DAVUserPathCheck(router::Handler next);

// The values Auth set; empty for a request that did not pass it.
std::string GetUser(const common::Context& ctx);
std::string GetDomain(const common::Context& ctx);

}  // namespace orvo::engines::web::middlewares
