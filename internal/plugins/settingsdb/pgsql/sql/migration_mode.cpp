/*
 * Stores the migration mode of a domain in two tables, one row of settings per domain and one row
 * per email. Saving writes both in one transaction and brings the stored emails in line with the
 * given ones by deleting and adding only the differences. Loading joins the two parts in memory
 * with separate queries. The small lookups go through FirstOrZero, which turns a missing row into
 * an empty text or false, so their callers cannot tell it from a stored empty value.
 */
#include "internal/plugins/settingsdb/pgsql/sql/migration_mode.h"

#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/helpers/slices/slices.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/sql/sql.h"
#include "internal/plugins/settingsdb/pgsql/sql/tables/tables.h"

namespace orvo::plugins::settingsdb::pgsql::sql {

namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace trace = common::trace;
namespace dt = common::dbi::dt;
namespace dbtypes = common::dbi::types;
namespace slices = common::helpers::slices;

// params is the full wanted state, not a patch: an email missing from params.Emails is deleted,
// and an empty Emails clears them all for the domain.
orvo::Error PutMigrationModeParams(const Context& ctx, Pool& pool,
                                   const types::MigrationMode& params) {
  tables::MigrationMode mm;
  tables::MigrationModeEmails mme;
  return trace::Trace(pgpool::BeginFunc(ctx, pool, [&](pgpool::Tx& tx) -> orvo::Error {
    auto ex = pgpool::TxExec(tx);
    // Running the upsert first also locks the domain's row until the transaction ends, so a second
    // save of the same domain waits here before it reads the stored emails.
    auto upsert =
        Q.Insert(mm.T)
            .Rows(gq::Record{{mm.Domain, params.Domain},
                             {mm.Enabled, params.Enabled},
                             {mm.VirtualDomain, params.VirtualDomain},
                             {mm.OtherServers, dbtypes::TextArray(params.OtherServers)}})
            .OnConflict(gq::DoUpdate(
                {"domain"}, gq::ColRecord{{"enabled", gq::Excluded("enabled")},
                                          {"virtual_domain", gq::Excluded("virtual_domain")},
                                          {"other_servers", gq::Excluded("other_servers")}}));
    if (auto err = ex.Exec(ctx, upsert)) return trace::Trace(err);

    // Read through the same tx, so the comparison and the changes based on it belong to one
    // transaction.
    auto stored = pgpool::TxSlice<std::string>(tx).Query(
        ctx, Q.From(mme.T).Select(mme.Email).Where(mme.Domain.Eq(params.Domain)));
    if (!stored) return trace::Trace(stored.error());
    // With a and b stored and b, c, c given, toDelete is a and toAdd is c; the row of b is not
    // touched.
    auto toDelete = slices::Difference(*stored, params.Emails);
    // Unique drops repeats in the caller's list, which Difference alone would pass on as two rows
    // for the same email.
    auto toAdd = slices::Unique(slices::Difference(params.Emails, *stored));

    // Nothing to delete means no statement is sent; saving unchanged emails costs only the upsert
    // and the read.
    if (!toDelete.empty()) {
      auto del = Q.Delete(mme.T).Where(
          DelCol(mme.Domain).Eq(params.Domain),
          DelCol(mme.Email).Eq(dt::AnyText(dbtypes::TextArray(std::move(toDelete)))));
      if (auto err = ex.Exec(ctx, del)) return trace::Trace(err);
    }
    // The check is needed for more than speed, since an INSERT must have at least one row of
    // values.
    if (!toAdd.empty()) {
      std::vector<gq::Record> rows;
      for (auto& e : toAdd) rows.push_back(gq::Record{{mme.Domain, params.Domain}, {mme.Email, e}});
      // All new emails go in as one multi-row insert. DoNothing skips an email that another
      // session has added since the read instead of failing the whole save.
      if (auto err = ex.Exec(ctx, Q.Insert(mme.T).RowList(rows).OnConflict(gq::DoNothing())))
        return trace::Trace(err);
    }
    return {};
  }));
}

// The settings row decides whether there is a result: without it the emails are not even queried.
// The two reads share no transaction, so a save committed between them can pair older settings
// with newer emails.
orvo::Result<std::optional<types::MigrationMode>> GetMigrationModeParams(
    const Context& ctx, Pool& pool, const std::string& domain) {
  tables::MigrationMode mm;
  tables::MigrationModeEmails mme;
  auto row = pgpool::Struct<types::MigrationMode>(pool).QueryOne(
      ctx, Q.From(mm.T)
               .Select(mm.Domain, mm.Enabled, mm.VirtualDomain, mm.OtherServers)
               .Where(mm.Domain.Eq(domain)));
  if (!row) {
    // Only the no-rows error becomes an empty optional; other errors still reach the caller as
    // failures.
    if (trace::Is(row.error(), pgpool::ErrNoRows)) return std::optional<types::MigrationMode>();
    return trace::Failure(row);
  }
  // The select of the row does not fill Emails, so they are fetched here and moved in. They come
  // in no set order, unlike those of GetMigrationModeEmails.
  auto emails = pgpool::Slice<std::string>(pool).Query(
      ctx, Q.From(mme.T).Select(mme.Email).Where(mme.Domain.Eq(domain)));
  if (!emails) return trace::Failure(emails);
  row->Emails = std::move(*emails);
  return std::optional<types::MigrationMode>(std::move(*row));
}

orvo::Error DeleteMigrationModeParams(const Context& ctx, Pool& pool, const std::string& domain) {
  tables::MigrationMode mm;
  return trace::Trace(
      pgpool::Exec(pool).Exec(ctx, Q.Delete(mm.T).Where(DelCol(mm.Domain).Eq(domain))));
}

// Unlike the lookups below, a domain without a row is a failure here, because the no-rows error is
// passed on; an empty vector means the row exists and lists no servers.
orvo::Result<std::vector<std::string>> GetMigrationModeOtherServers(const Context& ctx, Pool& pool,
                                                                    const std::string& domain) {
  tables::MigrationMode mm;
  std::vector<std::string> servers;
  if (auto err = pgpool::Query(pool).QueryRow(
          ctx, Q.From(mm.T).Select(mm.OtherServers).Where(mm.Domain.Eq(domain)), servers))
    return trace::Failure(err);
  return servers;
}

namespace {

// The first value of a one-column query, or the zero value without a row.
template <class T>
orvo::Result<T> FirstOrZero(const Context& ctx, Pool& pool, const gq::SelectDataset& ds) {
  // Fetching into a vector makes a missing row an empty result, so no error has to be sorted out.
  // Limit(1) sets no order: if several rows match, which one is returned is not fixed.
  auto found = pgpool::Slice<T>(pool).Query(ctx, ds.Limit(1));
  if (!found) return trace::Failure(found);
  if (found->empty()) return T{};
  return std::move(found->front());
}

}  // namespace

// The reverse of GetMigrationModeVirtualDomain. An empty text means that no domain has this
// virtual domain; if several share it, one of them is returned.
orvo::Result<std::string> GetMigrationModeDomainByVirtualDomain(const Context& ctx, Pool& pool,
                                                                const std::string& vdom) {
  tables::MigrationMode mm;
  return FirstOrZero<std::string>(ctx, pool,
                                  Q.From(mm.T).Select(mm.Domain).Where(mm.VirtualDomain.Eq(vdom)));
}

// Empty both for a domain without a row and for one whose virtual domain is stored empty.
orvo::Result<std::string> GetMigrationModeVirtualDomain(const Context& ctx, Pool& pool,
                                                        const std::string& domain) {
  tables::MigrationMode mm;
  return FirstOrZero<std::string>(
      ctx, pool, Q.From(mm.T).Select(mm.VirtualDomain).Where(mm.Domain.Eq(domain)));
}

// False covers both a switched-off domain and one without a row.
orvo::Result<bool> MigrationModeEnabledForDomain(const Context& ctx, Pool& pool,
                                                 const std::string& domain) {
  tables::MigrationMode mm;
  return FirstOrZero<bool>(ctx, pool, Q.From(mm.T).Select(mm.Enabled).Where(mm.Domain.Eq(domain)));
}

// Selects the constant true for a matching row, so the zero value false stands for no match. Only
// the email table is asked: the enabled flag plays no part, and a caller that cares must also
// check MigrationModeEnabledForDomain.
orvo::Result<bool> LocalEmailInMigrationMode(const Context& ctx, Pool& pool,
                                             const std::string& domain, const std::string& email) {
  tables::MigrationModeEmails mme;
  auto found = FirstOrZero<bool>(
      ctx, pool,
      Q.From(mme.T).Select(dt::L("true")).Where(mme.Domain.Eq(domain), mme.Email.Eq(email)));
  if (!found) return trace::Failure(found);
  return *found;
}

// Sorted by email, so repeated calls give a stable order; an unknown domain gives an empty vector,
// not an error.
orvo::Result<std::vector<std::string>> GetMigrationModeEmails(const Context& ctx, Pool& pool,
                                                              const std::string& domain) {
  tables::MigrationModeEmails mme;
  auto found = pgpool::Slice<std::string>(pool).Query(
      ctx, Q.From(mme.T).Select(mme.Email).Where(mme.Domain.Eq(domain)).Order(mme.Email.Asc()));
  if (!found) return trace::Failure(found);
  return std::move(*found);
}

}  // namespace orvo::plugins::settingsdb::pgsql::sql
