// Moving a domain's DKIM key when the domain is renamed.
#pragma once

#include <string>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"

namespace orvo::engines::mail::extensions::dkim {

// Stores the old domain's key and selector for the new domain and deletes
// the old domain's; nothing when the old domain has no key.
orvo::Error MoveDomainKey(const common::Context& ctx, const std::string& oldDomain,
                          const std::string& newDomain);

}  // namespace orvo::engines::mail::extensions::dkim
