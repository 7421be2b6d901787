// The schema migrations of a PostgreSQL user database, compiled into the
// program and applied whenever the provider makes a new pool for a source.
#pragma once

#include <memory>

#include "internal/common/context.h"
#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/trace/error.h"

namespace orvo::plugins::userdb::pgsql::migrate {

// Brings the schema of the database behind pool up to date; "no change"
// is success. Runs against one database are serialised by the runner's
// lock, so the second of two finds nothing to do.
orvo::Error Migrate(const common::Context& ctx, std::shared_ptr<common::dbi::pgpool::Pool> pool);

}  // namespace orvo::plugins::userdb::pgsql::migrate
