/*
 * Checks the prefix and builds the quoted table names before asking for the pool, so a refused
 * prefix ends the call without looking up a database.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/mbox_db.h"

#include "internal/common/trace/trace.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

orvo::Result<MboxDb> OpenMbox(const Context& ctx, Pool& p, const std::string& domain,
                              const std::string& prefix) {
  auto t = MboxTables(prefix);
  if (!t) return Fail(common::trace::Trace(t.error()));
  auto db = p.Get(ctx, domain, prefix);
  if (!db) return Fail(common::trace::Trace(db.error()));
  return MboxDb{std::move(*db), std::move(*t)};
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
