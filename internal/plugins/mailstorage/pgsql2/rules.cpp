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

// Reads the domain's list on the pool or inside a transaction.
template <class Q>
orvo::Result<std::vector<types::RuleStruct>> readList(const common::Context& ctx, const Q& q,
                                                      List list, const std::string& domain) {
  std::vector<types::RuleStruct> out;
  auto err = q.EachRow(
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

// Runs one edit of the domain's list in one transaction under the list's
// lock; change is given the stored list when read is set, else none.
orvo::Result<std::vector<types::RuleStruct>> edit(
    const common::Context& ctx, pool::Pool& p, List list, const std::string& domain, bool read,
    const std::function<orvo::Error(std::vector<types::RuleStruct>&)>& change) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  const std::string table = Table(list);
  auto tx = (*db)->Begin(ctx);
  if (!tx) return trace::Failure(tx);
  auto fail = [&](orvo::Error err) {
    if (auto rb = tx->Rollback(ctx); rb && !trace::Is(rb, pgpool::ErrTxClosed))
      common::journal::Debug(trace::Trace(rb));
    return orvo::Fail(trace::Trace(err));
  };
  // Read committed lets a second save's delete miss the rows the first one
  // inserted, leaving both lists mixed, and an edit that read the list
  // before another one wrote it would write back a list without that change;
  // the lock, held to the end of the transaction, makes the second edit wait
  // and then read what the first one wrote.
  if (auto err = pgpool::TxExec(*tx).Exec(
          ctx,
          gq::Raw("select pg_advisory_xact_lock(hashtextextended($1, 0))", table + "|" + domain)))
    return fail(err);
  std::vector<types::RuleStruct> rules;
  if (read) {
    auto stored = readList(ctx, pgpool::TxQuery(*tx), list, domain);
    if (!stored) return fail(stored.error());
    rules = std::move(*stored);
  }
  if (auto err = change(rules)) return fail(err);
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
  return rules;
}

}  // namespace

orvo::Error Save(const common::Context& ctx, pool::Pool& p, List list, const std::string& domain,
                 const std::vector<types::RuleStruct>& rules) {
  auto r = edit(ctx, p, list, domain, false, [&](std::vector<types::RuleStruct>& out) {
    out = rules;
    return orvo::Error();
  });
  return r ? orvo::Error() : trace::Trace(r.error());
}

orvo::Result<std::vector<types::RuleStruct>> Edit(
    const common::Context& ctx, pool::Pool& p, List list, const std::string& domain,
    const std::function<orvo::Error(std::vector<types::RuleStruct>&)>& change) {
  auto r = edit(ctx, p, list, domain, true, change);
  if (!r) return trace::Failure(r);
  return r;
}

orvo::Result<std::vector<types::RuleStruct>> Get(const common::Context& ctx, pool::Pool& p,
                                                 List list, const std::string& domain) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  auto out = readList(ctx, pgpool::Query(**db), list, domain);
  if (!out) return trace::Failure(out);
  return out;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::rules
