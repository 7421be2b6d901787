// Moving a domain's CIDR access switch when the domain is renamed.
#pragma once

#include <string>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"

namespace orvo::engines::mail::extensions::cidr_access {

// Stores the old domain's switch (off when it cannot be read) for the new
// domain, then deletes the old domain's entry.
orvo::Error MoveEnabledForDom(const common::Context& ctx, const std::string& oldDomain,
                              const std::string& newDomain);

}  // namespace orvo::engines::mail::extensions::cidr_access
