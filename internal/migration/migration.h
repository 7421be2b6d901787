// Mail domains in migration mode: the mailboxes already moved to this server
// are the domain's listed addresses; the others still live on the domain's
// other servers, which receive their mail under the domain's virtual
// domain. These helpers tell local from not-yet-moved addresses, rewrite
// addresses between a domain and its virtual domain, and name the other
// servers. They read and write the settings database, which must be open.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"

namespace orvo::migration {

using common::Context;

// The helpers that answer a flag or a look-up never fail: a database failure
// is written to the debug log and gives the negative answer. An address
// without "@" has no domain and is nobody's.

// The domain whose virtual domain vdom is; none when there is none.
std::optional<std::string> DomByVirtualDom(const Context& ctx, const std::string& vdom);
// The real domain of an address in a virtual domain and true; otherwise the
// address unchanged and false.
std::pair<std::string, bool> DomByVirtualEmail(const Context& ctx, const std::string& address);
orvo::Result<std::string> VirtualDomByDom(const Context& ctx, const std::string& domain);
bool EnabledForDom(const Context& ctx, const std::string& domain);
// The address in its real domain when it is in a virtual domain, otherwise
// unchanged.
std::string FromVirtualEmail(const Context& ctx, const std::string& address);
// The lower-cased address in its domain's virtual domain when the domain is
// in migration mode; otherwise the address exactly as given.
orvo::Result<std::string> ToVirtualEmail(const Context& ctx, const std::string& address);
// Whether the lower-cased address has already moved here.
bool IsLocalEmail(const Context& ctx, const std::string& address);
orvo::Result<std::vector<std::string>> GetLocalEmails(const Context& ctx,
                                                      const std::string& domain);
// The other servers as stored: a host or address with an optional ":port",
// IPv6 addresses in square brackets.
orvo::Result<std::vector<std::string>> GetOtherServers(const Context& ctx,
                                                       const std::string& domain);
// The addresses of the other servers, resolved through the system's
// resolver, IPv6 ones in square brackets, each once, in order of first
// appearance; names that do not resolve are left out.
orvo::Result<std::vector<std::string>> GetOtherServersIPs(const Context& ctx,
                                                          const std::string& domain);
// Stores the domain's parameters with migration mode on. Other servers
// given as bare IPv6 addresses (without brackets, so that a port cannot be
// told apart) are dropped; the addresses are stored lower-cased.
orvo::Error SetSettings(const Context& ctx, const std::string& domain,
                        const std::string& virtualDomain, const std::vector<std::string>& emails,
                        const std::vector<std::string>& otherServers);
orvo::Error DelSettings(const Context& ctx, const std::string& domain);

}  // namespace orvo::migration
