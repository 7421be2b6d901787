// The security list pages: the SMTP server's white and black lists of
// senders and of client addresses (four instances of one page), and the
// client addresses banned after failed logins. All live in the settings
// database, shared by every node.
#pragma once

#include <string_view>

#include "internal/engines/router/router.h"

namespace orvo::engines::ui::handlers::admin::security {

using router::Ctx;

// "Wrong IP format"
extern const orvo::Error ErrWrongIPFormat;
// "no settings database is configured"
extern const orvo::Error ErrNoSettingsDB;

// An IPv4 or IPv6 address or network as the lists store it: trimmed of
// surrounding white space; ErrWrongIPFormat for anything else.
orvo::Result<std::string> ListedIP(std::string_view text);

// The routes of one SMTP list: kind "white" or "black".
template <bool Sender, bool White>
orvo::Error ListEntries(Ctx& c);
template <bool Sender, bool White>
orvo::Error RemoveEntries(Ctx& c);
template <bool Sender, bool White>
orvo::Error AddEntry(Ctx& c);

// GET and DELETE /security/blocked_ips
orvo::Error BannedIPs(Ctx& c);
orvo::Error LiftBans(Ctx& c);

}  // namespace orvo::engines::ui::handlers::admin::security
