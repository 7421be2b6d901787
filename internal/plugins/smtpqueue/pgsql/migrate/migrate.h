// The schema migrations of the queue database, compiled into the program and
// applied whenever the plugin makes a new pool.
#pragma once

#include <memory>

#include "internal/common/context.h"
#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/trace/error.h"

namespace orvo::plugins::smtpqueue::pgsql::migrate {

// Brings the schema of the database behind pool up to date; nodes migrating
// at the same moment apply each migration once.
orvo::Error Migrate(const common::Context& ctx, std::shared_ptr<common::dbi::pgpool::Pool> pool);

}  // namespace orvo::plugins::smtpqueue::pgsql::migrate
