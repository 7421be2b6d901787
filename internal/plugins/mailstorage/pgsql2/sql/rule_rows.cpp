/*
 * Reads and rewrites a mailbox's mail rules, stored one JSON text a row. Both writers go through
 * edit, which takes a lock, optionally loads the stored list, lets a callback change it, then
 * replaces the table's rows with the result in the same transaction. The plain readers take no
 * lock. One of them also reports whether an address is registered, handing its query text to a
 * helper that does the check and the read together.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/rule_rows.h"

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/journal/journal.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/mbox_db.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace jc = common::jsoncodec;

namespace {

// The rows of the rules table on the pool or inside a transaction; a row
// that is not a rule goes to the debug log and is left out.
std::string rulesQuery(const std::string& table) {
  // The order of the rules is the order of their ids: edit inserts them in list order, and this
  // reads them back that way.
  return fmt::format("select rule from {} order by id", table);
}

// Appends the decoded rule to out, or nothing when the text does not decode, so the caller's read
// goes on.
void addRule(const std::string& text, std::vector<types::RuleStruct>& out) {
  types::RuleStruct r;
  if (auto e = jc::Unmarshal(text, r)) {
    common::journal::Debug(trace::Trace(e));
    return;
  }
  out.push_back(std::move(r));
}

// Q is whatever offers EachRow, a pool query or a transaction query, so a locked edit and a plain
// read share this code.
template <class Q>
orvo::Result<std::vector<types::RuleStruct>> readRules(const Context& ctx, const Q& q,
                                                       const std::string& table) {
  std::vector<types::RuleStruct> out;
  auto err = q.EachRow(
      ctx,
      [&](pgpool::Rows& rows) -> orvo::Error {
        std::string text;
        // Unlike a text that is no rule, a failed scan ends the whole read with an error.
        if (auto e = rows.Scan(text)) return e;
        addRule(text, out);
        return {};
      },
      gq::Raw(rulesQuery(table)));
  if (err) return trace::Failure(err);
  return out;
}

// One edit of the rules in one transaction under the table's lock; change
// gets the stored rules when read is set.
orvo::Result<std::vector<types::RuleStruct>> edit(
    const Context& ctx, Pool& p, const std::string& domain, const std::string& prefix, bool read,
    const std::function<orvo::Error(std::vector<types::RuleStruct>&)>& change) {
  auto m = OpenMbox(ctx, p, domain, prefix);
  if (!m) return trace::Failure(m);
  // Serves both as the table in the statements and as the text the lock key is hashed from, so
  // edits of different mailbox tables normally do not wait for each other.
  const std::string table = m->t("message_rules");
  std::vector<types::RuleStruct> rules;
  auto err = pgpool::BeginFunc(ctx, *m->db, [&](pgpool::Tx& tx) -> orvo::Error {
    // Held to the transaction's end: a second edit waits, then reads what
    // this one wrote, instead of writing back a list without it.
    if (auto err = pgpool::TxExec(tx).Exec(
            ctx, gq::Raw("select pg_advisory_xact_lock(hashtextextended($1, 0))", table)))
      return trace::Trace(err);
    // Without read, change starts from an empty list and has to fill it.
    if (read) {
      auto stored = readRules(ctx, pgpool::TxQuery(tx), table);
      if (!stored) return trace::Trace(stored.error());
      rules = std::move(*stored);
    }
    // Runs with the lock held, so a slow change keeps other edits of this table waiting. Its error
    // leaves before any row has been touched.
    if (auto err = change(rules)) return err;
    // All rules are encoded before the delete, so one that cannot be encoded ends the edit with
    // the old rows still in place.
    std::vector<std::string> texts;
    for (const auto& r : rules) {
      auto text = jc::Marshal(r);
      if (!text) return trace::Trace(text.error());
      texts.push_back(std::move(*text));
    }
    // The list is replaced whole, not row by row: removing A from A, B deletes both and inserts B
    // again, under a new id. Readers outside the transaction see the old list until it commits.
    if (auto err = pgpool::TxExec(tx).Exec(ctx, gq::Raw("delete from " + table)))
      return trace::Trace(err);
    for (const auto& text : texts)
      if (auto err = pgpool::TxExec(tx).Exec(
              ctx, gq::Raw(fmt::format("insert into {}(rule) values ($1)", table), text)))
        return trace::Trace(err);
    return {};
  });
  if (err) return orvo::Fail(err);
  // The list as change left it, which is what was written.
  return rules;
}

}  // namespace

// Reads without the edit lock and so never waits for an edit; it gets the last committed list.
orvo::Result<std::vector<types::RuleStruct>> GetRules(const Context& ctx, Pool& p,
                                                      const std::string& domain,
                                                      const std::string& prefix) {
  auto m = OpenMbox(ctx, p, domain, prefix);
  if (!m) return trace::Failure(m);
  auto out = readRules(ctx, pgpool::Query(*m->db), m->t("message_rules"));
  if (!out) return trace::Failure(out);
  return out;
}

// Has three outcomes: an error, an empty optional when the address is not registered, and
// otherwise the list, which may itself be empty.
orvo::Result<std::optional<std::vector<types::RuleStruct>>> GetRegisteredRules(
    const Context& ctx, Pool& p, const std::string& domain, const std::string& prefix,
    const std::string& address) {
  auto m = OpenMbox(ctx, p, domain, prefix);
  if (!m) return trace::Failure(m);
  auto read = GetCheckedTexts(ctx, p, domain, prefix, address, rulesQuery(m->t("message_rules")), {});
  if (!read) return trace::Failure(read);
  if (!read->registered) return std::optional<std::vector<types::RuleStruct>>();
  // Decoded by the same addRule as in GetRules, so both leave out the same rows.
  std::vector<types::RuleStruct> out;
  for (const auto& text : read->texts) addRule(text, out);
  return std::optional<std::vector<types::RuleStruct>>(std::move(out));
}

// The stored rules are not read, as the callback overwrites the list, but the lock is still taken,
// so a save cannot fall in the middle of an edit. An empty list clears the table.
orvo::Error SaveRules(const Context& ctx, Pool& p, const std::string& domain,
                      const std::string& prefix, const std::vector<types::RuleStruct>& rules) {
  auto r = edit(ctx, p, domain, prefix, false, [&](std::vector<types::RuleStruct>& out) {
    out = rules;
    return orvo::Error();
  });
  return r ? orvo::Error() : trace::Trace(r.error());
}

// change gets the stored rules and edits them in place; the list returned is the one saved. An
// error from change gives up the edit.
orvo::Result<std::vector<types::RuleStruct>> EditRules(
    const Context& ctx, Pool& p, const std::string& domain, const std::string& prefix,
    const std::function<orvo::Error(std::vector<types::RuleStruct>&)>& change) {
  auto r = edit(ctx, p, domain, prefix, true, change);
  if (!r) return trace::Failure(r);
  return r;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
