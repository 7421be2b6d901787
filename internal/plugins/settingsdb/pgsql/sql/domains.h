// Per-domain rows: the DKIM signing key with its selector, and the switch of
// the CIDR login policy. Domains are compared exactly.
#pragma once

#include <string>

#include "internal/common/context.h"
#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/settingsdb/plugin.h"

namespace orvo::plugins::settingsdb::pgsql::sql {

// A domain that has a key gets the new key and selector; created_at stays.
orvo::Error SetDkimKeySelector(const common::Context& ctx, common::dbi::pgpool::Pool& pool,
                               const std::string& domain, const std::string& key,
                               const std::string& selector);
// Two empty texts when the domain has no key.
orvo::Result<DkimKeySelector> GetDkimKeySelector(const common::Context& ctx,
                                                 common::dbi::pgpool::Pool& pool,
                                                 const std::string& domain);
orvo::Error DeleteDkimKeySelector(const common::Context& ctx, common::dbi::pgpool::Pool& pool,
                                  const std::string& domain);
// The old domain's key and selector stored for the new domain (replacing
// its own) and deleted for the old one, in one transaction; nothing when
// the old domain has no key.
orvo::Error MoveDkimKeySelector(const common::Context& ctx, common::dbi::pgpool::Pool& pool,
                                const std::string& oldDomain, const std::string& newDomain);

// Switching off keeps the row with enabled false.
orvo::Error SetEnabledCidrAccess(const common::Context& ctx, common::dbi::pgpool::Pool& pool,
                                 const std::string& domain, bool enabled);
// False when the domain has no row.
orvo::Result<bool> GetEnabledCidrAccess(const common::Context& ctx, common::dbi::pgpool::Pool& pool,
                                        const std::string& domain);
orvo::Error DeleteEnabledCidrAccess(const common::Context& ctx, common::dbi::pgpool::Pool& pool,
                                    const std::string& domain);

}  // namespace orvo::plugins::settingsdb::pgsql::sql
