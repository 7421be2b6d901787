// The CIDR access policy of logins: while a mail domain's switch is on, its
// users may log in only from an address inside one of the address pools of
// one of their groups. Every login of the server asks it after the login
// helper has resolved the mailbox. The pools are read through the domain's
// mail-storage plugin, the switch counts only where that plugin offers the
// groupware features.
#pragma once

#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"

namespace orvo::engines::mail::extensions::cidr_access {

// "access not found": no pool of the user's groups holds the address.
extern const orvo::Error ErrAccessNotFound;

// No error when the login may go on. A master-user login (masterUser not
// empty) is judged by the master user's domain and groups. While the
// switch is on every failure on the way refuses the login.
orvo::Error Check(const common::Context& ctx, const std::string& user,
                  const std::string& masterUser, const std::string& ip);

// The domain's switch; every failure reads as off.
bool GetEnabledForDom(const common::Context& ctx, const std::string& domain);
orvo::Error SetEnabledForDom(const common::Context& ctx, const std::string& domain, bool enabled);
// Carries the switch over to a renamed domain and removes the old entry;
// nothing changes when the old value cannot be read.
orvo::Error MoveEnabledForDom(const common::Context& ctx, const std::string& oldDomain,
                              const std::string& newDomain);

}  // namespace orvo::engines::mail::extensions::cidr_access
