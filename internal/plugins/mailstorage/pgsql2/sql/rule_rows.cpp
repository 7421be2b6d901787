#include "internal/plugins/mailstorage/pgsql2/sql/rule_rows.h"

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/journal/journal.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/mbox_db.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace jc = common::jsoncodec;

orvo::Result<std::vector<types::RuleStruct>> GetRules(const Context& ctx, Pool& p,
                                                      const std::string& domain,
                                                      const std::string& prefix) {
  auto m = OpenMbox(ctx, p, domain, prefix);
  if (!m) return trace::Failure(m);
  std::vector<types::RuleStruct> out;
  auto err = pgpool::Query(*m->db).EachRow(
      ctx,
      [&](pgpool::Rows& rows) -> orvo::Error {
        std::string text;
        if (auto e = rows.Scan(text)) return e;
        types::RuleStruct r;
        if (auto e = jc::Unmarshal(text, r)) {
          common::journal::Debug(trace::Trace(e));
          return {};
        }
        out.push_back(std::move(r));
        return {};
      },
      gq::Raw(fmt::format("select rule from {} order by id", m->t("message_rules"))));
  if (err) return trace::Failure(err);
  return out;
}

orvo::Error SaveRules(const Context& ctx, Pool& p, const std::string& domain,
                      const std::string& prefix, const std::vector<types::RuleStruct>& rules) {
  auto m = OpenMbox(ctx, p, domain, prefix);
  if (!m) return trace::Trace(m.error());
  std::vector<std::string> texts;
  for (const auto& r : rules) {
    auto text = jc::Marshal(r);
    if (!text) return trace::Trace(text.error());
    texts.push_back(std::move(*text));
  }
  const std::string table = m->t("message_rules");
  return trace::Trace(pgpool::BeginFunc(ctx, *m->db, [&](pgpool::Tx& tx) -> orvo::Error {
    if (auto err = pgpool::TxExec(tx).Exec(ctx, gq::Raw("delete from " + table)))
      return trace::Trace(err);
    for (const auto& text : texts)
      if (auto err = pgpool::TxExec(tx).Exec(
              ctx, gq::Raw(fmt::format("insert into {}(rule) values ($1)", table), text)))
        return trace::Trace(err);
    return {};
  }));
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
