/*
 * Keeps the whole settings document as jsonb in a single row of settings_v2. InitSettingsV2 has to
 * have put that row there before the other calls are of use: StoreSettings updates and never
 * inserts, and both reads fail on an empty table. No statement here has a where clause, so they
 * all count on the table holding one row.
 */
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/sql/sql.h"
#include "internal/plugins/settingsdb/pgsql/sql/tables/tables.h"

namespace orvo::plugins::settingsdb::pgsql::sql {

namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace trace = common::trace;
using common::dbi::dt::Now;

orvo::Error InitSettingsV2(const Context& ctx, Pool& pool) {
  tables::SettingsV2 sv2;
  auto ds =
      Q.Insert(sv2.T).Rows(gq::Record{{sv2.Data, L("'{}'::jsonb")}}).OnConflict(gq::DoNothing());
  return trace::Trace(pgpool::Exec(pool).Exec(ctx, ds));
}

orvo::Error StoreSettings(const Context& ctx, Pool& pool, std::string_view data) {
  tables::SettingsV2 sv2;
  auto ds =
      Q.Update(sv2.T)
          .Set(gq::Record{{sv2.Data, L("?::jsonb", std::string(data))}, {sv2.UpdatedAt, Now()}})
          .Returning(sv2.UpdatedAt);
  // An update that finds no row has stored nothing.
  Time stored{};
  // The returning clause makes a missing row visible: a plain update of zero rows would succeed,
  // while this one yields ErrNoRows. That case is tested before the general trace so that the
  // caller gets a readable message.
  auto err = pgpool::Query(pool).QueryRow(ctx, ds, stored);
  if (trace::Is(err, pgpool::ErrNoRows))
    return trace::Error("the settings document was not stored: the database has no row for it");
  return trace::Trace(err);
}

orvo::Result<std::string> LoadSettings(const Context& ctx, Pool& pool) {
  tables::SettingsV2 sv2;
  std::string data;
  if (auto err = pgpool::Query(pool).QueryRow(ctx, Q.From(sv2.T).Select(sv2.Data), data))
    return trace::Failure(err);
  return data;
}

orvo::Result<Time> GetSettingsTS(const Context& ctx, Pool& pool) {
  tables::SettingsV2 sv2;
  Time ts{};
  if (auto err = pgpool::Query(pool).QueryRow(ctx, Q.From(sv2.T).Select(sv2.UpdatedAt), ts))
    return trace::Failure(err);
  return ts;
}

}  // namespace orvo::plugins::settingsdb::pgsql::sql
