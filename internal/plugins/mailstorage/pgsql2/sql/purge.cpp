/*
 * Turns a deletion filter into one select per mailbox, then counts or deletes the messages it
 * finds. Both walks over the mailboxes go through the same bounded parallel runner, whose shared
 * flag keeps new mailboxes from starting after a failure. Counting and deleting use the same
 * search, so they read a filter the same way. Deletion works mailbox by mailbox, each in its own
 * transaction, so a failure in one does not undo those already finished.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/purge.h"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/helpers/slices/parallel.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/tables.h"
#include "internal/settings_v2/settings.h"
#include "internal/types/rule_size.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace slices = common::helpers::slices;
namespace util = common::util;

namespace {

constexpr int kParallel = 10;
// With 2500 ids the deletion sends three statements, of 1000, 1000 and 500 ids.
constexpr std::size_t kDeleteBatch = 1000;

// The operator as written into the statement: always one of these constants.
const char* Operator(const std::string& op, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed)
    if (op == a) return a;
  // Null means the operator is not on the list; the callers turn that into the unknown token
  // error.
  return nullptr;
}

// Gives the day's midnight in UTC as seconds since 1970: "1970-01-02" becomes 86400.
orvo::Result<std::int64_t> ParseDay(const std::string& day) {
  using namespace std::chrono;
  // Succeeds only if exactly n characters were read as a number, so "5x" fails although its first
  // digit parses.
  auto digits = [&](std::size_t from, std::size_t n, int& out) {
    auto [p, ec] = std::from_chars(day.data() + from, day.data() + from + n, out);
    return ec == std::errc() && p == day.data() + from + n;
  };
  int y = 0, m = 0, d = 0;
  // The length is tested first, so the fixed positions after it exist. from_chars accepts a minus
  // sign, which is why the first character of each field is checked as well: a month of "-5" would
  // otherwise count as two characters read.
  if (day.size() != 10 || day[4] != '-' || day[7] != '-' || !digits(0, 4, y) || !digits(5, 2, m) ||
      !digits(8, 2, d) || day[0] == '-' || day[5] == '-' || day[8] == '-')
    return Fail(trace::Errorf("cannot parse date {}: want YYYY-MM-DD", util::GoQuote(day)));
  year_month_day ymd{year(y), month(static_cast<unsigned>(m)),
                     std::chrono::day(static_cast<unsigned>(d))};
  // Catches dates that are well formed but not in the calendar, such as 2023-02-29.
  if (!ymd.ok())
    return Fail(trace::Errorf("cannot parse date {}: no such day", util::GoQuote(day)));
  return sys_days(ymd).time_since_epoch() / seconds(1);
}

// A size as the rules read it; its failure in the filter's own words.
orvo::Result<std::int64_t> ParseSize(const std::string& text) {
  auto n = types::ParseRuleSizeStr(text);
  if (!n)
    return Fail(trace::Errorf("cannot parse size {}: want a whole number, K or M after it",
                              util::GoQuote(text)));
  return n;
}

// A decimal number with an optional fraction.
orvo::Result<double> ParseScore(const std::string& text) {
  std::string_view s = text;
  // The sign is taken off here because from_chars does not accept a plus, and a minus is put back
  // on the result: "-2.5" is parsed as 2.5 and returned as -2.5.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  const auto dot = s.find('.');
  const auto whole = s.substr(0, dot);
  const auto frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  auto allDigits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  double v = 0;
  // "5." and ".5" pass, while an empty text, a lone sign and a lone dot have no digits and fail.
  // The digit checks also keep out forms from_chars would take, such as "1e5", "inf" and "nan".
  if (whole.size() + frac.size() == 0 || !allDigits(whole) || !allDigits(frac) ||
      std::from_chars(s.data(), s.data() + s.size(), v).ptr != s.data() + s.size())
    return Fail(trace::Errorf("cannot parse number {}", util::GoQuote(text)));
  return text[0] == '-' ? -v : v;
}

orvo::Error WrongFormat() { return trace::Errorf("condition wrong format"); }
orvo::Error UnknownToken() { return trace::Errorf("unknown token"); }

struct Walk {
  std::atomic<bool> stopped{false};
};

// Runs fn over the items, at most kParallel at once; after the first
// failure no further item is started. Gives the first error.
template <class F>
orvo::Error EachUntilFailure(const std::vector<std::string>& items, F fn) {
  // The tasks share the flag through a shared pointer, but fn is held by reference, so no task may
  // outlive this call.
  auto walk = std::make_shared<Walk>();
  auto errs =
      slices::GoTryEach(items, kParallel, [walk, &fn](int, const std::string& item) -> orvo::Error {
        // A skipped item reports no error, so only real failures reach the caller. Items already
        // running when the flag is set go on to their end.
        if (walk->stopped.load()) return {};
        orvo::Error err = fn(item);
        if (err) walk->stopped.store(true);
        return err;
      });
  orvo::Error first;
  // Receiving goes on after the first error until nothing is left; later errors are dropped. First
  // means first received, not first in the list.
  while (auto e = errs.Recv())
    if (!first) first = std::move(*e);
  return first;
}

orvo::Result<std::vector<std::string>> ActivePrefixes(const Context& ctx, Pool& p,
                                                      const std::string& domain) {
  // The mailbox list is kept in the main database, which the empty prefix selects.
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  auto prefixes = pgpool::Slice<std::string>(**db).Query(
      ctx, gq::Raw("select prefix from mailboxes where domain = $1 and archived = false", domain));
  if (!prefixes) return trace::Failure(prefixes);
  return std::move(*prefixes);
}

}  // namespace

// Each condition adds one where term and, if it needs another table, a join under its own alias.
// With "or", the conditions date >= 1970-01-02 and body = hello give "(m.date >= 86400) or
// (c1.ts_field @@ plainto_tsquery('russian', $1))".
orvo::Result<gq::RawDataset> PermDeletionQuery(const std::string& prefix,
                                               const types::RuleConditionStruct& cond,
                                               const std::string& spamHeader) {
  auto t = MboxTables(prefix);
  if (!t) return trace::Failure(t);
  const char* op = Operator(cond.Op, {"and", "or"});
  if (!op) return Fail(UnknownToken());
  // Without conditions nothing would follow "where". Matching every message has to be asked for
  // with "all".
  if (cond.Conditions.empty()) return Fail(trace::Errorf("the filter has no conditions"));

  std::string joins;
  std::vector<std::string> where;
  std::vector<gq::Value> args;
  // Stores the value and gives its placeholder, so the first call yields $1 and the second $2. The
  // numbers stay right only while args grows through this function alone.
  auto param = [&](gq::Value v) {
    args.push_back(std::move(v));
    return fmt::format("${}", args.size());
  };
  for (std::size_t i = 0; i < cond.Conditions.size(); ++i) {
    const auto& c = cond.Conditions[i];
    if (c.empty()) return Fail(WrongFormat());
    const std::string& kind = c[0];
    if (kind == "all") {
      where.push_back("true");
    } else if (kind == "body" || kind == "header") {
      const bool header = kind == "header";
      // A header condition is kind, name, operator, text; a body condition has no name, so its
      // operator and text sit one place earlier.
      if (c.size() < (header ? 4u : 3u)) return Fail(WrongFormat());
      const char* neg = Operator(c[header ? 2 : 1], {"=", "!"});
      if (!neg) return Fail(UnknownToken());
      // The condition's index makes the alias unique, so two header conditions can match two
      // different headers of the same message.
      const std::string a = fmt::format("c{}", i);
      if (header) {
        joins +=
            fmt::format(" left join {} {} on {}.message_id = m.id and lower({}.name) = lower({})",
                        (*t)("message_header"), a, a, a, param(c[1]));
      } else {
        // A left join keeps messages without a matching row. Under "or", an inner join would drop
        // them even when another condition matches.
        joins += fmt::format(" left join {} {} on {}.message_id = m.id",
                             (*t)("message_part_tsvector"), a, a);
      }
      where.push_back(fmt::format("{}({}.ts_field @@ plainto_tsquery('russian', {}))",
                                  std::string_view(neg) == "!" ? "not " : "", a,
                                  param(c[header ? 3 : 2])));
    } else if (kind == "date") {
      if (c.size() < 3) return Fail(WrongFormat());
      const char* o = Operator(c[1], {"=", "<=", ">="});
      if (!o) return Fail(UnknownToken());
      auto d = ParseDay(c[2]);
      if (!d) return trace::Failure(d);
      // For 1970-01-02 the bounds are 86400 and 172800; "<=" uses the upper one so that the named
      // day itself is included.
      const std::int64_t next = *d + 86400;
      // A day runs from its midnight up to, not including, the next one.
      if (std::string_view(o) == "=")
        where.push_back(fmt::format("(m.date >= {} and m.date < {})", *d, next));
      else if (std::string_view(o) == "<=")
        where.push_back(fmt::format("m.date < {}", next));
      else
        where.push_back(fmt::format("m.date >= {}", *d));
    } else if (kind == "size") {
      if (c.size() < 3) return Fail(WrongFormat());
      const char* o = Operator(c[1], {"<", "<=", "=", ">=", ">"});
      if (!o) return Fail(UnknownToken());
      auto size = ParseSize(c[2]);
      if (!size) return trace::Failure(size);
      where.push_back(fmt::format("m.size {} {}", o, *size));
    } else if (kind == "spam_score") {
      if (c.size() < 3) return Fail(trace::Errorf("wrong condition format"));
      const char* o = Operator(c[1], {"<", "<=", "=", ">=", ">"});
      if (!o) return Fail(UnknownToken());
      auto score = ParseScore(c[2]);
      if (!score) return trace::Failure(score);
      const std::string a = fmt::format("c{}", i);
      // The left join keeps messages that lack the header, so they reach the else branch and score
      // 0. A value of "score=7.5" is reduced to 7.5, while "1.2.3" fits neither pattern and also
      // scores 0.
      joins +=
          fmt::format(" left join {} {} on {}.message_id = m.id and lower({}.name) = lower({})",
                      (*t)("message_header"), a, a, a, param(spamHeader));
      // The header's digits, dots and minus signs, read as a number only when
      // they form one; a missing or unreadable header scores 0.
      const std::string digits =
          fmt::format("regexp_replace({}.raw_value, '[^0-9.-]', '', 'g')", a);
      where.push_back(fmt::format(
          "(case when {d} ~ '^-?[0-9]+(\\.[0-9]*)?$' or {d} ~ '^-?\\.[0-9]+$' then {d}::float8"
          " else 0 end) {o} {p}::float8",
          fmt::arg("d", digits), fmt::arg("o", o), fmt::arg("p", param(*score))));
    } else {
      // An unknown kind refuses the whole filter. Passing over it under "and" would widen the set
      // of messages to be deleted.
      return Fail(UnknownToken());
    }
  }
  std::string cond_sql;
  for (std::size_t i = 0; i < where.size(); ++i) {
    // One operator joins all the conditions, so a filter cannot mix "and" with "or".
    if (i) cond_sql += fmt::format(" {} ", op);
    cond_sql += "(" + where[i] + ")";
  }
  // A message joined to several rows would come back several times; distinct keeps the ids, and
  // the counts taken from them, to one per message.
  return gq::RawDataset(
      fmt::format("select distinct m.id from {} m{} where {}", (*t)("message"), joins, cond_sql),
      std::move(args));
}

std::string PermDeletionFilterText(const types::RuleConditionStruct& cond) {
  std::vector<std::string> parts;
  // Nothing is checked here, so a filter that the query builder refuses can still be shown.
  for (const auto& c : cond.Conditions) parts.push_back(fmt::format("({})", fmt::join(c, " ")));
  return fmt::format("{}", fmt::join(parts, " " + cond.Op + " "));
}

orvo::Result<std::vector<std::int64_t>> findMailsForPermDeletionRoutine(
    const Context& ctx, Pool& p, const std::string& domain, const std::string& prefix,
    const types::MailsPermDeletionInfo& info) {
  // The header name is read from the settings on each search, so every mailbox uses the value
  // current at that moment.
  auto q =
      PermDeletionQuery(prefix, info.Condition, settings_v2::S->SpamAV.SpamScoreMimeHeader.Get());
  if (!q) return trace::Failure(q);
  auto db = p.Get(ctx, domain, prefix);
  if (!db) return trace::Failure(db);
  auto ids = pgpool::Slice<std::int64_t>(**db).Query(ctx, *q);
  if (!ids) return trace::Failure(ids);
  return std::move(*ids);
}

orvo::Error permDeleteRoutine(const Context& ctx, Pool& p, const std::string& domain,
                              const std::string& prefix, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  auto t = MboxTables(prefix);
  if (!t) return trace::Trace(t.error());
  auto db = p.Get(ctx, domain, prefix);
  if (!db) return trace::Trace(db.error());
  // Deletion and recomputation share the transaction, so the counters never become visible out of
  // step with the deleted rows.
  return trace::Trace(pgpool::BeginFunc(ctx, **db, [&](pgpool::Tx& tx) -> orvo::Error {
    // Gathers each folder once across all batches, from the rows the deletes return; once the
    // messages are gone, their folders could not be looked up.
    std::vector<std::int64_t> folders;
    for (std::size_t from = 0; from < ids.size(); from += kDeleteBatch) {
      std::vector<std::int64_t> batch(ids.begin() + from,
                                      ids.begin() + std::min(ids.size(), from + kDeleteBatch));
      auto fids = pgpool::TxSlice<std::int64_t>(tx).Query(
          ctx, gq::Raw(fmt::format("delete from {} where id = any($1) returning folder_id",
                                   (*t)("message")),
                       batch));
      if (!fids) return trace::Trace(fids.error());
      for (auto f : *fids)
        if (std::find(folders.begin(), folders.end(), f) == folders.end()) folders.push_back(f);
    }
    // Runs after the last batch, so a folder whose messages were spread over several batches is
    // recomputed once, on its final content.
    for (auto fid : folders) {
      std::string name;
      // The recompute functions take the folder's name, while the deletes return only its id.
      if (auto err = pgpool::TxQuery(tx).QueryRow(
              ctx, gq::Raw(fmt::format("select name from {} where id = $1", (*t)("folder")), fid),
              name))
        return trace::Trace(err);
      for (auto* recalc : {recalculateMessageNums, recalculateFolderMsgCount,
                           RecalculateFolderUnseen, RecalculateFolderDeleted})
        if (auto err = recalc(ctx, tx, prefix, name)) return trace::Trace(err);
    }
    return {};
  }));
}

orvo::Result<std::map<std::string, std::int64_t>> FindMailsForPermDeletion(
    const Context& ctx, Pool& p, const std::string& domain,
    const types::MailsPermDeletionInfo& info, const PermFindProgress& progress) {
  auto prefixes = ActivePrefixes(ctx, p, domain);
  if (!prefixes) return trace::Failure(prefixes);
  std::mutex mu;
  std::map<std::string, std::int64_t> found;
  auto err = EachUntilFailure(*prefixes, [&](const std::string& prefix) -> orvo::Error {
    auto ids = findMailsForPermDeletionRoutine(ctx, p, domain, prefix, info);
    if (!ids) return trace::Trace(ids.error());
    if (!ids->empty()) {
      // Several mailboxes are searched at once and write to the same map. The lock ends with this
      // block, so progress runs outside it and may be called from several mailboxes at the same
      // time.
      std::lock_guard lk(mu);
      found[prefix] = static_cast<std::int64_t>(ids->size());
    }
    return trace::Trace(progress());
  });
  // After a failure the counts gathered so far are dropped and only the error is returned.
  if (err) return trace::Failure(err);
  return found;
}

orvo::Error MailPermDelete(const Context& ctx, Pool& p, const std::string& domain,
                           const std::vector<std::string>& prefixes,
                           const types::MailsPermDeletionInfo& info,
                           const PermDeleteProgress& progress) {
  // The migrations of all the mailboxes finish before the second walk starts, so a failed one ends
  // the call with no message deleted.
  auto err = EachUntilFailure(prefixes, [&](const std::string& prefix) -> orvo::Error {
    auto db = p.Get(ctx, domain, prefix);
    if (!db) return trace::Trace(db.error());
    return trace::Trace(migrate::MboxMigrate(ctx, *db, prefix));
  });
  if (err) return trace::Trace(err);
  return trace::Trace(EachUntilFailure(prefixes, [&](const std::string& prefix) -> orvo::Error {
    // The filter is run anew, so the deletion follows the mailbox as it is now and not an earlier
    // count.
    auto ids = findMailsForPermDeletionRoutine(ctx, p, domain, prefix, info);
    if (!ids) return trace::Trace(ids.error());
    if (auto err = permDeleteRoutine(ctx, p, domain, prefix, *ids)) return trace::Trace(err);
    // Reports the number of ids the search found, 0 included, after the deletion has ended. An
    // error from progress keeps further mailboxes from starting but does not bring this one's
    // messages back.
    return trace::Trace(progress(static_cast<std::int64_t>(ids->size())));
  }));
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
