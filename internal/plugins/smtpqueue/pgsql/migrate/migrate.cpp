/*
 * Runs the embedded migrations upward on the given pool and returns an error only when opening or
 * running them fails.
 */
#include "internal/plugins/smtpqueue/pgsql/migrate/migrate.h"

#include "internal/common/dbi/migrate/migrate.h"
#include "internal/common/embed/embed.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"

ORVO_EMBEDDED_FS(smtpqueue_migrations)

namespace orvo::plugins::smtpqueue::pgsql::migrate {

namespace runner = common::dbi::migrate;
namespace trace = common::trace;

orvo::Error Migrate(const common::Context& ctx, std::shared_ptr<common::dbi::pgpool::Pool> pool) {
  auto src = runner::FSSource::New(orvo::embedded::smtpqueue_migrations());
  if (!src) return trace::Trace(src.error());
  runner::Migrator m(*src, std::move(pool));
  auto err = m.Up(ctx);
  // The source is closed before the result is judged, so a failed run releases it too; a failure
  // to close is only logged.
  if (auto cerr = (*src)->Close()) common::journal::Debug(trace::Trace(cerr));
  // ErrNoChange means the schema was current already, which counts as success.
  if (err && !trace::Is(err, runner::ErrNoChange)) return trace::Trace(err);
  return {};
}

}  // namespace orvo::plugins::smtpqueue::pgsql::migrate
