#include "internal/plugins/mailstorage/pgsql2/rules.h"

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/journal/journal.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"

namespace orvo::plugins::mailstorage::pgsql2::rules {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace jc = common::jsoncodec;

namespace {

const char* Table(List list) {
  return list == List::Incoming ? "global_rules" : "outgoing_global_rules";
}

}  // namespace

orvo::Error Save(const common::Context& ctx, pool::Pool& p, List list, const std::string& domain,
                 const std::vector<types::RuleStruct>& rules) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Trace(db.error());
  const std::string table = Table(list);
  auto tx = (*db)->Begin(ctx);
  if (!tx) return trace::Trace(tx.error());
  auto fail = [&](orvo::Error err) {
    if (auto rb = tx->Rollback(ctx); rb && !trace::Is(rb, pgpool::ErrTxClosed))
      common::journal::Debug(trace::Trace(rb));
    return trace::Trace(err);
  };
  // Read committed lets a second save's delete miss the rows the first one
  // inserted, leaving both lists mixed; the lock, held to the end of the
  // transaction, makes the second save wait and then see the first one's rows.
  if (auto err = pgpool::TxExec(*tx).Exec(
          ctx,
          gq::Raw("select pg_advisory_xact_lock(hashtextextended($1, 0))", table + "|" + domain)))
    return fail(err);
  if (auto err = pgpool::TxExec(*tx).Exec(
          ctx, gq::Raw(fmt::format("delete from {} where domain = $1;", table), domain)))
    return fail(err);
  const std::string insert = fmt::format("insert into {}(rule, domain) values($1, $2);", table);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    auto text = jc::Marshal(rules[i]);
    if (!text)
      return fail(trace::Errorf("rule {} ({}) cannot be written: {}", i, rules[i].Name,
                                text.error().Text()));
    if (auto err = pgpool::TxExec(*tx).Exec(ctx, gq::Raw(insert, *text, domain))) return fail(err);
  }
  if (auto err = tx->Commit(ctx)) return fail(err);
  return {};
}

orvo::Result<std::vector<types::RuleStruct>> Get(const common::Context& ctx, pool::Pool& p,
                                                 List list, const std::string& domain) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  std::vector<types::RuleStruct> out;
  auto err = pgpool::Query(**db).EachRow(
      ctx,
      [&](pgpool::Rows& rows) -> orvo::Error {
        std::int64_t id = 0;
        std::string text;
        if (auto e = rows.Scan(id, text)) return e;
        types::RuleStruct r;
        if (auto e = jc::Unmarshal(text, r))
          return trace::Errorf("stored rule {} of {} cannot be read: {}", id, domain, e.Text());
        out.push_back(std::move(r));
        return {};
      },
      gq::Raw(fmt::format("select id, rule from {} where domain = $1 order by id;", Table(list)),
              domain));
  if (err) return trace::Failure(err);
  return out;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::rules
