// The address pools of a domain's CIDR access policy: named lists of
// network prefixes (or single addresses) that policies give to groups.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"

namespace orvo::engines::ui::handlers::admin::domains::cidr_access::pools {

using router::Ctx;

// GET /domains/:domain/cidr_access/pools?search=&page=&size=
orvo::Error Get(Ctx& c);
// POST /domains/:domain/cidr_access/pools
orvo::Error AddUpdate(Ctx& c);
// DELETE /domains/:domain/cidr_access/pools?search= with {ID}: one pool, or
// every pool the search finds; refused when it names neither.
orvo::Error Delete(Ctx& c);

// "Bad CIDR format at line %d" for the first entry that is neither a prefix
// nor an address, counted from 1.
orvo::Error CheckIPs(const std::vector<std::string>& ips);

}  // namespace orvo::engines::ui::handlers::admin::domains::cidr_access::pools
