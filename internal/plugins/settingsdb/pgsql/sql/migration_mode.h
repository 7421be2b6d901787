// The migration-mode parameters of a mail domain and the addresses already
// moved here. Texts are compared exactly.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/trace/error.h"
#include "internal/types/directory.h"

namespace orvo::plugins::settingsdb::pgsql::sql {

// Inserts or updates the domain's row and makes its listed addresses those
// of params.Emails, all in one transaction.
orvo::Error PutMigrationModeParams(const common::Context& ctx, common::dbi::pgpool::Pool& pool,
                                   const types::MigrationMode& params);
// None when the domain has no row; Emails in no defined order.
orvo::Result<std::optional<types::MigrationMode>> GetMigrationModeParams(
    const common::Context& ctx, common::dbi::pgpool::Pool& pool, const std::string& domain);
// The listed addresses go with the row.
orvo::Error DeleteMigrationModeParams(const common::Context& ctx, common::dbi::pgpool::Pool& pool,
                                      const std::string& domain);
// A domain without a row fails with the no-row error.
orvo::Result<std::vector<std::string>> GetMigrationModeOtherServers(const common::Context& ctx,
                                                                    common::dbi::pgpool::Pool& pool,
                                                                    const std::string& domain);
// Empty when no domain has that virtual domain.
orvo::Result<std::string> GetMigrationModeDomainByVirtualDomain(const common::Context& ctx,
                                                                common::dbi::pgpool::Pool& pool,
                                                                const std::string& vdom);
// Empty when the domain has no row.
orvo::Result<std::string> GetMigrationModeVirtualDomain(const common::Context& ctx,
                                                        common::dbi::pgpool::Pool& pool,
                                                        const std::string& domain);
// False when the domain has no row.
orvo::Result<bool> MigrationModeEnabledForDomain(const common::Context& ctx,
                                                 common::dbi::pgpool::Pool& pool,
                                                 const std::string& domain);
orvo::Result<bool> LocalEmailInMigrationMode(const common::Context& ctx,
                                             common::dbi::pgpool::Pool& pool,
                                             const std::string& domain, const std::string& email);
// In ascending order.
orvo::Result<std::vector<std::string>> GetMigrationModeEmails(const common::Context& ctx,
                                                              common::dbi::pgpool::Pool& pool,
                                                              const std::string& domain);

}  // namespace orvo::plugins::settingsdb::pgsql::sql
