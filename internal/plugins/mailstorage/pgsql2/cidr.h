// The CIDR access pools of a domain (named lists of addresses and prefixes)
// and the group policies that bind user groups to them, kept on the domain's
// main storage database. Every statement is limited to the given domain, so
// that domains sharing a database never reach each other's pools.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/common/util/cidr.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/types/directory.h"

namespace orvo::plugins::mailstorage::pgsql2::cidr {

// Group name to the networks of all its pools, each text once, in the order
// of first appearance.
using GroupPrefixes = std::map<std::string, std::vector<common::util::Prefix>>;

// Fails naming the first entry that is neither an address nor a prefix.
orvo::Error CheckIPs(const std::vector<std::string>& ips);

// A new pool; a pool of the same name in the domain gets the new addresses
// instead.
orvo::Error AddCIDRAccessPool(const common::Context& ctx, pool::Pool& p, const std::string& domain,
                              const std::string& name, const std::vector<std::string>& ips);
// New addresses for the domain's pool id (its name stays); fails when the
// domain has no such pool.
orvo::Error UpdateCIDRAccessPool(const common::Context& ctx, pool::Pool& p,
                                 const std::string& domain, std::int64_t id,
                                 const std::vector<std::string>& ips);
// Removes the domain's pool id and, through the foreign key, every policy
// row that uses it.
orvo::Error DeleteCIDRAccessPool(const common::Context& ctx, pool::Pool& p,
                                 const std::string& domain, std::int64_t id);
// Newest first; a search keeps the names that contain it, whatever the case.
orvo::Result<Page<types::CIDRAccessPool>> GetCIDRAccessPools(const common::Context& ctx,
                                                             pool::Pool& p,
                                                             const std::string& domain,
                                                             const types::Pagination& pagi);

// Replaces the group's pools in one transaction; any failure keeps the old
// ones.
orvo::Error AddCIDRAccessPolicy(const common::Context& ctx, pool::Pool& p,
                                const std::string& domain, const types::CIDRAccessPolicy& policy);
orvo::Error DeleteCIDRAccessPolicy(const common::Context& ctx, pool::Pool& p,
                                   const std::string& domain, const std::string& group);
// One policy per group in byte order of the names, its pools with id and
// name only; the total counts the matching groups before paging.
orvo::Result<Page<types::CIDRAccessPolicy>> GetCIDRAccessPolicyList(const common::Context& ctx,
                                                                    pool::Pool& p,
                                                                    const std::string& domain,
                                                                    const types::Pagination& pagi);
// The groups that have a policy, in no particular order.
orvo::Result<std::vector<std::string>> GetCIDRUsedGroups(const common::Context& ctx, pool::Pool& p,
                                                         const std::string& domain);
// Every group's networks, read from the database; a stored entry that does
// not parse fails the whole read.
orvo::Result<GroupPrefixes> GetCIDRAccessAllIPs(const common::Context& ctx, pool::Pool& p,
                                                const std::string& domain);

}  // namespace orvo::plugins::mailstorage::pgsql2::cidr
