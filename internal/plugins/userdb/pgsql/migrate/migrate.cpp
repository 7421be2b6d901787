/*
 * Hands the migrations embedded in the program to the shared runner, which applies them through
 * the given pool, and adds a trace to the error that comes back.
 */
#include "internal/plugins/userdb/pgsql/migrate/migrate.h"

#include "internal/common/dbi/migrate/migrate.h"
#include "internal/common/embed/embed.h"
#include "internal/common/trace/trace.h"

ORVO_EMBEDDED_FS(userdb_pgsql_migrations)

namespace orvo::plugins::userdb::pgsql::migrate {

orvo::Error Migrate(const common::Context& ctx, std::shared_ptr<common::dbi::pgpool::Pool> pool) {
  return common::trace::Trace(common::dbi::migrate::UpEmbedded(
      ctx, orvo::embedded::userdb_pgsql_migrations(), std::move(pool)));
}

}  // namespace orvo::plugins::userdb::pgsql::migrate
