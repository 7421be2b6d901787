/*
 * Reads and writes rows of the states table, with the database's now() as the clock for every
 * stamp, so that nodes with differing clocks stay comparable. GetOrSetState does its read,
 * decision and write in one transaction. RenewState and DeleteStateAt instead work as
 * compare-and-set in a single statement: the stamp from the caller's last write proves that the
 * row is still its own.
 */
#include "internal/plugins/settingsdb/pgsql/sql/states.h"

#include <boost/json/serialize.hpp>

#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/sql/sql.h"
#include "internal/plugins/settingsdb/pgsql/sql/tables/tables.h"

namespace orvo::plugins::settingsdb::pgsql::sql {

namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace trace = common::trace;
using common::dbi::dt::Now;

orvo::Result<std::optional<types::State>> GetOrSetState(
    const Context& ctx, Pool& pool, const std::string& name,
    const std::optional<boost::json::value>& data, const NeedSetFunc& needSet, Time* written) {
  tables::States st;
  std::optional<types::State> state;
  auto err = pgpool::BeginFunc(ctx, pool, [&](pgpool::Tx& tx) -> orvo::Error {
    auto read = pgpool::TxStruct<types::State>(tx).QueryOne(
        ctx, Q.From(st.T)
                 .Select(st.ID, st.Name, st.Data, st.Ts, Now().As("now_ts"))
                 .Where(st.Name.Eq(name))
                 .ForUpdate());
    // A found row is kept for the caller and for the choice between update and insert below.
    // ErrNoRows is an ordinary outcome and leaves state empty; other errors end the transaction.
    if (read) {
      state = std::move(*read);
    } else if (!trace::Is(read.error(), pgpool::ErrNoRows)) {
      return trace::Trace(read.error());
    }
    // needSet runs while the row lock is held, so a slow predicate keeps other writers of this
    // name waiting.
    if (!needSet || !needSet(state)) return {};

    // Missing data and a JSON null differ: without data the column becomes SQL null, while a JSON
    // null is serialized to the four-character text "null".
    std::optional<std::string> text;
    if (data) text = boost::json::serialize(*data);
    Time ts{};
    if (state) {
      return trace::Trace(
          pgpool::TxQuery(tx).QueryRow(ctx,
                                       Q.Update(st.T)
                                           .Set(gq::Record{{st.Ts, Now()}, {st.Data, text}})
                                           .Where(st.Name.Eq(name))
                                           .Returning(st.Ts),
                                       written ? *written : ts));
    }
    return trace::Trace(pgpool::TxQuery(tx).QueryRow(
        ctx,
        Q.Insert(st.T)
            .Rows(gq::Record{{st.Name, name}, {st.Ts, Now()}, {st.Data, text}})
            .Returning(st.Ts),
        written ? *written : ts));
  });
  if (err) return trace::Failure(err);
  // state still holds what was read before the write, so a fresh insert answers none.
  return state;
}

orvo::Result<std::optional<Time>> RenewState(const Context& ctx, Pool& pool,
                                             const std::string& name, Time ts) {
  tables::States st;
  Time renewed{};
  auto err = pgpool::Query(pool).QueryRow(ctx,
                                          Q.Update(st.T)
                                              .Set(gq::Record{{st.Ts, Now()}})
                                              .Where(st.Name.Eq(name), st.Ts.Eq(ts))
                                              .Returning(st.Ts),
                                          renewed);
  // No match means the stamp has moved on or the row is gone. If a holder wrote at 10:00:00 and
  // another took over at 10:00:06, renewing with 10:00:00 matches nothing and answers none, which
  // is an outcome and not an error.
  if (trace::Is(err, pgpool::ErrNoRows)) return std::nullopt;
  if (err) return trace::Failure(err);
  return renewed;
}

// The stamp is compared for equality, so ts should be one that the database returned. When another
// writer has stamped the row since, nothing is deleted and the call still succeeds.
orvo::Error DeleteStateAt(const Context& ctx, Pool& pool, const std::string& name, Time ts) {
  tables::States st;
  return trace::Trace(pgpool::Exec(pool).Exec(
      ctx, Q.Delete(st.T).Where(DelCol(st.Name).Eq(name), DelCol(st.Ts).Eq(ts))));
}

orvo::Error DeleteState(const Context& ctx, Pool& pool, const std::string& name) {
  tables::States st;
  return trace::Trace(pgpool::Exec(pool).Exec(ctx, Q.Delete(st.T).Where(DelCol(st.Name).Eq(name))));
}

}  // namespace orvo::plugins::settingsdb::pgsql::sql
