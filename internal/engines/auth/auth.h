// The login helpers every protocol shares: resolving a login, which may be
// the master-user form that opens another user's mailbox, into the mailbox
// to open; counting failed logins per client address and banning addresses
// that fail too often, for the whole cluster; and testing addresses against
// lists of network prefixes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/plugins/userdb/iface.h"

namespace orvo::engines::auth {

using common::Context;

// The refusals of AuthHelper; protocol handlers log them and answer their
// clients with their own texts.
extern const orvo::Error ErrInvalidMasterUserLoginFormat;  // "invalid master user login format"
extern const orvo::Error ErrInvalidMasterUserDomain;       // "invalid master user domain"
extern const orvo::Error ErrAuthFailed;                    // "auth failed"
extern const orvo::Error ErrMasterUserMailboxNotFound;  // "user mailbox for master-user not found"
extern const orvo::Error ErrUserArchived;               // "user is archived"
extern const orvo::Error ErrMasterUserNoSharedAccess;   // "shared access for master-user not found"
extern const orvo::Error ErrConnNotFound;               // "conn not found in context"

// Checks the credentials of a login; isMasterLogin tells that the login is
// the master part of a master-user login. Protocol handlers pass the user
// directory's login over the providers of the login's domain.
using AuthFunc = std::function<orvo::Result<plugins::userdb::AuthResult>(
    const Context& ctx, const std::string& login, const std::string& credentials,
    bool isMasterLogin)>;
// The address of the user's mailbox, empty when there is none.
using FindUserFunc =
    std::function<orvo::Result<std::string>(const Context& ctx, const std::string& address)>;

// The user directory's password check over the providers of the login's
// domain, and its look-up of the mailbox owner: what the protocols pass to
// AuthHelper.
orvo::Result<plugins::userdb::AuthResult> DirectoryAuth(const Context& ctx,
                                                        const std::string& login,
                                                        const std::string& credentials,
                                                        bool isMasterLogin);
orvo::Result<std::string> DirectoryFindUser(const Context& ctx, const std::string& address);

struct LoginResult {
  std::string User;        // the mailbox to open
  std::string MasterUser;  // empty for a plain login
};

// Resolves user (as the client sent it) with the setting Auth.MasterUserSep:
// "mailbox<sep>master" logs the master in to the mailbox. The master must be
// a master user of the directory, or have shared access to the mailbox
// itself or through one of its groups. An empty separator turns the
// master-user form off.
orvo::Result<LoginResult> AuthHelper(const Context& ctx, const std::string& user,
                                     const std::string& credentials, const AuthFunc& authFunc,
                                     const FindUserFunc& findUserFunc);

// The base64 of a SASL answer: the URL-safe alphabet when the text holds
// '-' or '_', else the standard one; padding is required.
orvo::Result<std::string> DecodeSaslAnswer(std::string_view text);

// Counts a failed login of the client address and bans it when it has
// failed Auth.Security.MaxFailedAuthAttempts times; true when this failure
// banned it, or a ban was in place already (a failure of an attempt made
// before the ban, which is not counted). The failures of one address are
// counted one at a time on this node, so that parallel attempts get no
// more answers than sequential ones. Addresses in
// Auth.Security.FailedAuthWhitelist are never counted, and nothing is
// counted while Auth.Security.Enable is off.
orvo::Result<bool> AuthFailed(const Context& ctx, const std::string& ip);

// What MarkAuthFailedAndCloseConn did: whether the address is banned now,
// and an error, which can come with a ban (the connection to close was not
// found) or without one (the failure could not be counted).
struct [[nodiscard]] AuthFailure {
  bool banned = false;
  orvo::Error err;
};

// AuthFailed, and when the address is banned now, closes the client
// connection that ctx carries.
AuthFailure MarkAuthFailedAndCloseConn(const Context& ctx, const std::string& ip);

// Whether the address is banned now; false without a settings database, for
// a whitelisted address, and while counting is off.
orvo::Result<bool> IsBanned(const Context& ctx, const std::string& ip);

// A page of the banned addresses that contain search, and the number of
// them in all pages.
orvo::Result<plugins::settingsdb::ItemsPage> GetBannedIPs(const Context& ctx,
                                                          const std::string& search,
                                                          int64_t pageNum, int64_t pageSize);

// Whether ip lies in one of the network prefixes (or single addresses) that
// source yields. Entries that do not parse, and an ip that does not parse,
// match nothing.
orvo::Result<bool> IPinCIDRlist(
    const std::function<orvo::Result<std::vector<std::string>>()>& source, const std::string& ip);

}  // namespace orvo::engines::auth
