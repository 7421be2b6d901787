/*
 * Keeps membership rows of list name and item, with the time of listing, in one table shared by
 * all lists. Each query filters by list name, so the same item can stand in several lists
 * independently. Inserts ignore conflicts, which makes adding an item repeatable. Moving an item
 * is the only operation with a transaction; the paged read runs a count and a fetch as two
 * separate statements.
 */
#include "internal/plugins/settingsdb/pgsql/sql/lists.h"

#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/sql/sql.h"
#include "internal/plugins/settingsdb/pgsql/sql/tables/tables.h"

namespace orvo::plugins::settingsdb::pgsql::sql {

namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace trace = common::trace;
namespace dt = common::dbi::dt;
namespace dbtypes = common::dbi::types;

// No time is supplied: listed_at is left to the table on insert and is changed later only by
// RefreshListItemListedAt.
orvo::Error PutItemToList(const Context& ctx, Pool& pool, const std::string& list,
                          const std::string& item) {
  tables::Lists l;
  return trace::Trace(pgpool::Exec(pool).Exec(
      ctx,
      Q.Insert(l.T).Rows(gq::Record{{l.List, list}, {l.Item, item}}).OnConflict(gq::DoNothing())));
}

// One statement covers the whole vector; items not in the list are ignored, and an empty vector
// matches no row.
orvo::Error DeleteItemFromList(const Context& ctx, Pool& pool, const std::string& list,
                               const std::vector<std::string>& items) {
  tables::Lists l;
  return trace::Trace(pgpool::Exec(pool).Exec(
      ctx, Q.Delete(l.T).Where(DelCol(l.List).Eq(list),
                               DelCol(l.Item).Eq(dt::AnyText(dbtypes::TextArray(items))))));
}

// The result of the delete is checked for errors, not for a match, so an item absent from the
// source list is still added to the target.
orvo::Error MoveItemToList(const Context& ctx, Pool& pool, const std::string& from,
                           const std::string& to, const std::string& item) {
  tables::Lists l;
  return trace::Trace(pgpool::BeginFunc(ctx, pool, [&](pgpool::Tx& tx) -> orvo::Error {
    // The delete must come before the insert: when from and to are the same list, the item is
    // taken out and put back, whereas the reverse order would leave it removed.
    if (auto err = pgpool::TxExec(tx).Exec(
            ctx, Q.Delete(l.T).Where(DelCol(l.List).Eq(from), DelCol(l.Item).Eq(item))))
      return trace::Trace(err);
    return trace::Trace(pgpool::TxExec(tx).Exec(
        ctx,
        Q.Insert(l.T).Rows(gq::Record{{l.List, to}, {l.Item, item}}).OnConflict(gq::DoNothing())));
  }));
}

// A count yields a row even when nothing matches, so a missing item reads as 0 and not as a
// no-rows error.
orvo::Result<bool> ListContainsItem(const Context& ctx, Pool& pool, const std::string& list,
                                    const std::string& item) {
  tables::Lists l;
  int64_t n = 0;
  if (auto err = pgpool::Query(pool).QueryRow(
          ctx, Q.From(l.T).Select(dt::Count1()).Where(l.List.Eq(list), l.Item.Eq(item)), n))
    return trace::Failure(err);
  return n != 0;
}

orvo::Result<ItemsPage> GetListItems(const Context& ctx, Pool& pool, const std::string& list,
                                     const std::optional<std::string>& search,
                                     std::optional<uint64_t> page, std::optional<uint64_t> size) {
  tables::Lists l;
  // This filtered dataset is the base of both the count and the fetch, so a new condition belongs
  // here to keep Total and Items in step.
  auto rows = Q.From(l.T).Where(l.List.Eq(list));
  // An empty search text is the same as none. Otherwise "ab" becomes the pattern "%ab%".
  if (search && !search->empty()) rows = rows.Where(l.Item.ILike("%" + *search + "%"));

  ItemsPage out;
  // Total is counted before paging: it is the number of all matches, also when the requested page
  // lies past the end and Items is empty.
  if (auto err = pgpool::Query(pool).QueryRow(ctx, rows.Select(dt::Count1()), out.Total))
    return trace::Failure(err);
  auto items = rows.Select(l.Item);
  // Pages count from 1: page 3 of size 20 skips 40 rows and takes 20. The check for 0 also keeps
  // the unsigned *page - 1 from wrapping round. Without the order, rows could repeat or go missing
  // between pages.
  if (page && size && *page > 0 && *size > 0)
    items = items.Order(l.Item.Asc()).Offset((*page - 1) * *size).Limit(*size);
  // Runs after the count and outside a transaction, so a change in between can make Items and
  // Total disagree.
  auto found = pgpool::Slice<std::string>(pool).Query(ctx, items);
  if (!found) return trace::Failure(found);
  out.Items = std::move(*found);
  return out;
}

orvo::Result<std::optional<Time>> GetItemListedAt(const Context& ctx, Pool& pool,
                                                  const std::string& list,
                                                  const std::string& item) {
  tables::Lists l;
  auto found = pgpool::Slice<Time>(pool).Query(
      ctx, Q.From(l.T).Select(l.ListedAt).Where(l.List.Eq(list), l.Item.Eq(item)));
  if (!found) return trace::Failure(found);
  // An absent item is a successful result holding an empty optional, which keeps it apart from a
  // failed query.
  if (found->empty()) return std::optional<Time>();
  return std::optional<Time>(found->front());
}

// A plain update, not an upsert, so refreshing cannot bring back an item removed in the meantime.
orvo::Error RefreshListItemListedAt(const Context& ctx, Pool& pool, const std::string& list,
                                    const std::string& item, Time ts) {
  tables::Lists l;
  return trace::Trace(pgpool::Exec(pool).Exec(
      ctx,
      Q.Update(l.T).Set(gq::Record{{l.ListedAt, ts}}).Where(l.List.Eq(list), l.Item.Eq(item))));
}

}  // namespace orvo::plugins::settingsdb::pgsql::sql
