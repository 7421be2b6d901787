/*
 * Supplies a session's view of one folder: first the complete list of live UIDs, then what has
 * changed since. StartView returns the UIDs packed as runs together with a change counter, and
 * ReadViewChanges takes such a counter and the highest known UID and returns the differences with
 * the counter to use next. Each gathers its figures in one union statement, so they come from the
 * same snapshot, and tells the rows apart by the kind in the first column.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/view.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/tables.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;

namespace {

// Sessions end 30 minutes after they start; a departed UID is kept well
// beyond that for the sessions that may still number it.
constexpr const char* kKeepGone = "1 hour";

// The connection leaves scope on return, while callers count and index the rows afterwards, so the
// rows must not depend on it.
orvo::Result<pgpool::Rows> Run(const common::Context& ctx, const pool::DbPool& db,
                               const gq::SQL& sql) {
  auto conn = db->Acquire(ctx);
  if (!conn) return trace::Failure(conn);
  auto rows = conn->Query(ctx, sql);
  if (!rows) return trace::Failure(rows);
  return rows;
}

}  // namespace

// A UID minus its row number stays the same along consecutive UIDs. For 3, 4, 5 and 9 the
// differences are 2, 2, 2 and 5, so grouping by them gives the runs (3, 3) and (9, 1), each a
// first UID and a length. An unknown folder is no error: it gives the counters row and no runs.
orvo::Result<ViewStart> StartView(const common::Context& ctx, pool::Pool& p,
                                  const std::string& domain, const std::string& prefix,
                                  const std::string& name) {
  auto t = MboxTables(prefix);
  if (!t) return trace::Failure(t);
  auto db = p.Get(ctx, domain, prefix);
  if (!db) return trace::Failure(db);
  // Each start clears this folder's departed UIDs that are past the keeping time, so the table is
  // trimmed as folders are opened. Other folders' rows stay.
  if (auto err = pgpool::Exec(**db).Exec(
          ctx, gq::Raw(fmt::format("delete from {} where folder_id = (select id from {} where "
                                   "name = $1) and at < now() - interval '{}'",
                                   (*t)("expunged"), (*t)("folder"), kKeepGone),
                       name)))
    return trace::Failure(err);
  // Row 0 holds the counters; the others are the runs of consecutive UIDs.
  std::string text = fmt::format(
      "with f as (select id from {1} where name = $1)\n"
      "select 0 as k, coalesce((select max(modseq) from {2}), 0), "
      "coalesce((select max(modseq) from {3} where folder_id = (table f)), 0), "
      "(select count(*) from {4})\n"
      "union all\n"
      "select 1, min(uid), count(*), 0 from (select uid, uid - row_number() over (order by uid) "
      "as g from {0} where folder_id = (table f) and deleted = false) r group by g\n"
      "order by 1, 2",
      (*t)("message"), (*t)("folder"), (*t)("message_flag"), (*t)("expunged"), (*t)("flag"));
  auto rows = Run(ctx, *db, gq::SQL{text, {name}});
  if (!rows) return trace::Failure(rows);
  ViewStart out;
  for (int r = 0; r < rows->Count(); ++r) {
    std::int64_t k = 0, a = 0, b = 0, c = 0;
    if (auto e = rows->ScanRow(r, k, a, b, c)) return Fail(trace::Trace(e));
    if (k == 0) {
      // Flag changes are counted over the whole mailbox and departures for this folder. Starting
      // from the larger of the two keeps changes already in this picture from being reported
      // again.
      out.modseq = static_cast<std::uint64_t>(std::max(a, b));
      out.flagCount = c;
    } else {
      out.runs.push_back({static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b)});
    }
  }
  return out;
}

// UIDs above maxUid can come only as new and those up to it only as changed, so no message is
// reported as both. With changes false, $4 shuts off kinds 0 and 2. A non-empty registeredEmail
// requires the mailboxes table in the mailbox's own database; without that table the whole
// statement fails.
orvo::Result<ViewChanges> ReadViewChanges(const common::Context& ctx, pool::Pool& p,
                                          const std::string& domain, const std::string& prefix,
                                          const std::string& name, std::uint64_t modseq,
                                          std::uint64_t maxUid, bool changes,
                                          const std::string& registeredEmail) {
  auto t = MboxTables(prefix);
  if (!t) return trace::Failure(t);
  auto db = p.Get(ctx, domain, prefix);
  if (!db) return trace::Failure(db);
  // Kinds: 0 a UID gone, 1 a new UID, 2 new flags, 3 the folder's count and
  // the number of flags, 4 the registry's rows of the address. Each part
  // reads an index: the departed UIDs and the flag rows by change counter,
  // the messages by UID.
  std::string text = fmt::format(
      "with f as (select id, msg_count from {1} where name = $1)\n"
      "select 0 as k, e.uid, e.modseq, null::text[] from {2} e\n"
      "  where $4 and e.folder_id = (select id from f) and e.modseq > $2\n"
      "union all\n"
      "select 1, m.uid, mf.modseq, {5} from {0} m join {3} mf on mf.message_id = m.id\n"
      "  where m.folder_id = (select id from f) and m.uid > $3 and m.deleted = false\n"
      "union all\n"
      "select 2, m.uid, mf.modseq, {5} from {3} mf join {0} m on m.id = mf.message_id\n"
      "  where $4 and mf.modseq > $2 and m.folder_id = (select id from f) and m.uid <= $3 and "
      "m.deleted = false\n"
      "union all\n"
      "select 3, coalesce((select msg_count from f), 0), (select count(*) from {4}), null\n"
      "{6}"
      "order by 1, 2",
      (*t)("message"), (*t)("folder"), (*t)("expunged"), (*t)("message_flag"), (*t)("flag"),
      fmt::format("coalesce((select array_agg(fl.name order by t.ord) from unnest(mf.flags) "
                  "with ordinality as t(fid, ord) join {} fl on fl.id = t.fid), '{{}}'::text[])",
                  (*t)("flag")),
      registeredEmail.empty()
          ? ""
          : "union all\nselect 4, (select count(*) from mailboxes where email = $5::text), 0, "
            "null\n");
  std::vector<gq::Value> args{name, static_cast<std::int64_t>(modseq),
                              static_cast<std::int64_t>(maxUid), changes};
  // The fifth value is added under the same condition as the part that uses $5, since PostgreSQL
  // rejects a statement whose parameter count differs from the values bound.
  if (!registeredEmail.empty()) args.emplace_back(registeredEmail);
  auto rows = Run(ctx, *db, gq::SQL{text, std::move(args)});
  if (!rows) return trace::Failure(rows);
  ViewChanges out;
  // Starting from the caller's counter means it never moves back. From 40, a flag change at 41 and
  // a new UID at 42 give 42. With changes false the new UID leaves it at 40, so the flag change at
  // 41 is still found by a later call.
  out.modseq = modseq;
  for (int r = 0; r < rows->Count(); ++r) {
    std::int64_t k = 0, a = 0, b = 0;
    std::vector<std::string> names;
    // These three columns hold numbers in every kind of row. The fourth is null for kinds 0, 3 and
    // 4, so it is decoded only where flag names are expected.
    for (auto [col, into] : {std::pair{0, &k}, {1, &a}, {2, &b}})
      if (auto e = common::dbi::types::Decode(rows->At(r, col), *into))
        return Fail(trace::Trace(e));
    auto ua = static_cast<std::uint64_t>(a);
    auto ub = static_cast<std::uint64_t>(b);
    switch (k) {
      case 0:
        out.gone.push_back(ua);
        // No test of changes is needed here, because this kind yields rows only when it is true.
        out.modseq = std::max(out.modseq, ub);
        break;
      case 1:
      case 2:
        if (!rows->At(r, 3).null)
          if (auto e = common::dbi::types::Decode(rows->At(r, 3), names))
            return Fail(trace::Trace(e));
        (k == 1 ? out.added : out.flags).push_back({ua, std::move(names)});
        // Changes are seen up to here only when all of them were read.
        if (changes) out.modseq = std::max(out.modseq, ub);
        break;
      case 4:
        out.registered = a > 0;
        break;
      default:
        // Kind 3 arrives as exactly one row; a folder that does not exist gives a message count of
        // 0.
        out.msgCount = ua;
        out.flagCount = b;
    }
  }
  return out;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
