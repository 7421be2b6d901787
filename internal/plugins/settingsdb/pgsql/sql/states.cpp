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
    const std::optional<boost::json::value>& data, const NeedSetFunc& needSet) {
  tables::States st;
  std::optional<types::State> state;
  auto err = pgpool::BeginFunc(ctx, pool, [&](pgpool::Tx& tx) -> orvo::Error {
    auto read = pgpool::TxStruct<types::State>(tx).QueryOne(
        ctx, Q.From(st.T)
                 .Select(st.ID, st.Name, st.Data, st.Ts, Now().As("now_ts"))
                 .Where(st.Name.Eq(name))
                 .ForUpdate());
    if (read) {
      state = std::move(*read);
    } else if (!trace::Is(read.error(), pgpool::ErrNoRows)) {
      return trace::Trace(read.error());
    }
    if (!needSet || !needSet(state)) return {};

    std::optional<std::string> text;
    if (data) text = boost::json::serialize(*data);
    if (state) {
      return trace::Trace(pgpool::TxExec(tx).Exec(
          ctx,
          Q.Update(st.T).Set(gq::Record{{st.Ts, Now()}, {st.Data, text}}).Where(st.Name.Eq(name))));
    }
    return trace::Trace(pgpool::TxExec(tx).Exec(
        ctx, Q.Insert(st.T).Rows(gq::Record{{st.Name, name}, {st.Ts, Now()}, {st.Data, text}})));
  });
  if (err) return Fail(trace::Trace(err));
  return state;
}

orvo::Error DeleteState(const Context& ctx, Pool& pool, const std::string& name) {
  tables::States st;
  return trace::Trace(pgpool::Exec(pool).Exec(ctx, Q.Delete(st.T).Where(DelCol(st.Name).Eq(name))));
}

}  // namespace orvo::plugins::settingsdb::pgsql::sql
