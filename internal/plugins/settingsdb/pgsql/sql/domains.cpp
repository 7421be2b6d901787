/*
 * Stores, reads and deletes two kinds of rows keyed by domain, the DKIM key with its selector and
 * the CIDR access switch. Writers are upserts on the domain column, so a caller need not know
 * whether a row exists, and readers turn a missing row into an empty or false value instead of an
 * error. Most functions are a single statement; moving a DKIM key takes three, which share one
 * transaction.
 */
#include "internal/plugins/settingsdb/pgsql/sql/domains.h"

#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/sql/sql.h"
#include "internal/plugins/settingsdb/pgsql/sql/tables/tables.h"

namespace orvo::plugins::settingsdb::pgsql::sql {

namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace trace = common::trace;
using common::dbi::dt::Now;

// The upsert needs a unique domain column. Excluded stands for the row that was offered for
// insertion, so key and selector are replaced together and never mixed with the old pair.
orvo::Error SetDkimKeySelector(const Context& ctx, Pool& pool, const std::string& domain,
                               const std::string& key, const std::string& selector) {
  tables::Dkim d;
  return trace::Trace(pgpool::Exec(pool).Exec(
      ctx, Q.Insert(d.T)
               .Rows(gq::Record{{d.Domain, domain}, {d.Key, key}, {d.Selector, selector}})
               .OnConflict(gq::DoUpdate({"domain"},
                                        gq::ColRecord{{"key", gq::Excluded("key")},
                                                      {"selector", gq::Excluded("selector")}}))));
}

orvo::Result<DkimKeySelector> GetDkimKeySelector(const Context& ctx, Pool& pool,
                                                 const std::string& domain) {
  tables::Dkim d;
  auto rows = pgpool::Query(pool);
  DkimKeySelector out;
  auto err = rows.QueryRow(ctx, Q.From(d.T).Select(d.Key, d.Selector).Where(d.Domain.Eq(domain)),
                           out.Key, out.Selector);
  // Only a real failure leaves here; the no-rows error passes on to the next line, which answers
  // with an empty pair.
  if (err && !trace::Is(err, pgpool::ErrNoRows)) return trace::Failure(err);
  if (err) return DkimKeySelector{};
  return out;
}

// A domain without a row matches nothing, so deleting twice changes nothing more.
orvo::Error DeleteDkimKeySelector(const Context& ctx, Pool& pool, const std::string& domain) {
  tables::Dkim d;
  return trace::Trace(
      pgpool::Exec(pool).Exec(ctx, Q.Delete(d.T).Where(DelCol(d.Domain).Eq(domain))));
}

// Reads, writes and deletes through the same tx, so a failed step undoes the ones before it and
// the key is not lost between the two domains.
orvo::Error MoveDkimKeySelector(const Context& ctx, Pool& pool, const std::string& oldDomain,
                                const std::string& newDomain) {
  return trace::Trace(pgpool::BeginFunc(ctx, pool, [&](pgpool::Tx& tx) -> orvo::Error {
    tables::Dkim d;
    DkimKeySelector ks;
    // ForUpdate holds the old row locked until the transaction ends. Without it another session
    // could change the key after this read, and the delete below would drop the newer key
    // uncopied.
    auto err = pgpool::TxQuery(tx).QueryRow(
        ctx, Q.From(d.T).Select(d.Key, d.Selector).Where(d.Domain.Eq(oldDomain)).ForUpdate(),
        ks.Key, ks.Selector);
    // An empty error ends the transaction as a success with nothing changed.
    if (err && trace::Is(err, pgpool::ErrNoRows)) return {};
    if (err) return trace::Trace(err);
    // A row with an empty key counts as no key: it stays where it is and the new domain's own key
    // is not overwritten.
    if (ks.Key.empty()) return {};
    if (auto e = pgpool::TxExec(tx).Exec(
            ctx,
            Q.Insert(d.T)
                .Rows(gq::Record{{d.Domain, newDomain}, {d.Key, ks.Key}, {d.Selector, ks.Selector}})
                .OnConflict(gq::DoUpdate({"domain"},
                                         gq::ColRecord{{"key", gq::Excluded("key")},
                                                       {"selector", gq::Excluded("selector")}}))))
      return trace::Trace(e);
    return trace::Trace(
        pgpool::TxExec(tx).Exec(ctx, Q.Delete(d.T).Where(DelCol(d.Domain).Eq(oldDomain))));
  }));
}

// updated_at is set in the conflict branch only; a first insert names just domain and enabled and
// leaves the other columns to the table.
orvo::Error SetEnabledCidrAccess(const Context& ctx, Pool& pool, const std::string& domain,
                                 bool enabled) {
  tables::CidrAccess c;
  return trace::Trace(pgpool::Exec(pool).Exec(
      ctx,
      Q.Insert(c.T)
          .Rows(gq::Record{{c.Domain, domain}, {c.Enabled, enabled}})
          .OnConflict(gq::DoUpdate({"domain"}, gq::ColRecord{{"enabled", gq::Excluded("enabled")},
                                                             {"updated_at", Now()}}))));
}

orvo::Result<bool> GetEnabledCidrAccess(const Context& ctx, Pool& pool, const std::string& domain) {
  tables::CidrAccess c;
  auto found = pgpool::Slice<bool>(pool).Query(
      ctx, Q.From(c.T).Select(c.Enabled).Where(c.Domain.Eq(domain)));
  if (!found) return trace::Failure(found);
  // The empty check must come first, as front() on an empty vector is undefined.
  return !found->empty() && found->front();
}

// Reads as false afterwards, just as after switching off, but here the row itself is gone.
orvo::Error DeleteEnabledCidrAccess(const Context& ctx, Pool& pool, const std::string& domain) {
  tables::CidrAccess c;
  return trace::Trace(
      pgpool::Exec(pool).Exec(ctx, Q.Delete(c.T).Where(DelCol(c.Domain).Eq(domain))));
}

}  // namespace orvo::plugins::settingsdb::pgsql::sql
