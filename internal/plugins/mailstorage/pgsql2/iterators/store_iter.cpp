#include "internal/plugins/mailstorage/pgsql2/iterators/store_iter.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/types/decode.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/plugins/mailstorage/pgsql2/set/set.h"
#include "internal/plugins/mailstorage/pgsql2/set/view.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/tables.h"

namespace orvo::plugins::mailstorage::pgsql2::iterators {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace dbtypes = common::dbi::types;

const orvo::Error ErrReadOnlyFolder = orvo::NewError("mailbox is read-only");

namespace {

struct storeRun {
  common::Context ctx = common::Context::Background();
  std::string prefix, name;
  bool uid = false, silent = false;
  // Whether the change can move the unseen or deleted counters.
  bool recount = true;
  std::shared_ptr<set::View> view;
  // The mailbox's share of the pool the transaction's connection counts in;
  // it goes after the transaction.
  pool::StreamShare share;
  std::optional<pgpool::Tx> tx;
  std::optional<pgpool::RowStream> rows;

  // Ends the rows (reading what is left, which finishes the changes), then
  // recomputes the counters and commits.
  orvo::Error Finish() {
    if (auto err = rows->Close(ctx)) return trace::Trace(err);
    rows.reset();
    if (recount) {
      if (auto err = sql::RecalculateFolderUnseen(ctx, *tx, prefix, name)) return trace::Trace(err);
      if (auto err = sql::RecalculateFolderDeleted(ctx, *tx, prefix, name))
        return trace::Trace(err);
    }
    if (auto err = tx->Commit(ctx)) return trace::Trace(err);
    return {};
  }
  // Rolls everything back.
  void Abandon() {
    rows.reset();
    tx.reset();
    share.Release();
  }
};

// The flag table in name order: each id's place in it and its name.
struct flagOrder {
  std::unordered_map<std::int32_t, std::size_t> rank;
  std::vector<std::string> names;
};

orvo::Error readFlagOrder(const pgpool::Rows& row, flagOrder& out) {
  std::vector<std::int32_t> ids;
  if (auto err = dbtypes::Decode(row.At(row.Row(), 5), ids)) return trace::Trace(err);
  if (auto err = dbtypes::Decode(row.At(row.Row(), 6), out.names)) return trace::Trace(err);
  if (ids.size() != out.names.size()) return orvo::NewError("flag ids and names differ in number");
  out.rank.clear();
  for (std::size_t i = 0; i < ids.size(); ++i) out.rank.emplace(ids[i], i);
  return {};
}

// A message's row: its number, UID, whether it changed, and the names of
// its new flags in name order; ids the flag table lacks are left out.
orvo::Error readStoreRow(const pgpool::Rows& row, const flagOrder& order, std::uint64_t& num,
                         std::uint64_t& uid, bool& changed, std::vector<std::string>& names) {
  const int r = row.Row();
  if (auto err = dbtypes::Decode(row.At(r, 1), num)) return trace::Trace(err);
  if (auto err = dbtypes::Decode(row.At(r, 2), uid)) return trace::Trace(err);
  if (auto err = dbtypes::Decode(row.At(r, 3), changed)) return trace::Trace(err);
  names.clear();
  const dbtypes::Cell c = row.At(r, 4);
  if (c.null) return {};
  namespace d = dbtypes::detail;
  d::ArrayHeader h;
  if (auto err = d::ArrayBegin(c, h)) return trace::Trace(err);
  std::vector<std::size_t> places;
  places.reserve(h.count);
  dbtypes::Cell el;
  for (int i = 0; i < h.count; ++i) {
    if (auto err = d::ArrayNext(h, el)) return trace::Trace(err);
    if (el.null) continue;
    std::int32_t id = 0;
    if (auto err = dbtypes::Decode(el, id)) return trace::Trace(err);
    if (auto it = order.rank.find(id); it != order.rank.end()) places.push_back(it->second);
  }
  std::sort(places.begin(), places.end());
  names.reserve(places.size());
  for (auto p : places) names.push_back(order.names[p]);
  return {};
}

}  // namespace

orvo::Result<std::vector<std::int64_t>> getOrSetFlagIDs(const common::Context& ctx,
                                                        const std::string& prefix, pgpool::Tx& tx,
                                                        const std::vector<std::string>& names) {
  auto t = sql::MboxTables(prefix);
  if (!t) return trace::Failure(t);
  std::vector<std::int64_t> ids;
  for (const auto& name : names) {
    if (name.empty()) continue;
    auto id = sql::FlagID(ctx, tx, *t, name);
    if (!id) return trace::Failure(id);
    ids.push_back(*id);
  }
  return ids;
}

orvo::Result<types::ImapStoreFlagsIter> StoreIterator(const common::Context& ctx,
                                                      ifaces::MBox& mbox, const std::string& numSet,
                                                      const std::string& op,
                                                      const std::vector<std::string>& flags,
                                                      bool uid, bool silent, bool readOnly,
                                                      const pool::DbPool& pool) {
  // A folder opened with EXAMINE promises the client that nothing changes.
  if (readOnly) return trace::Failure(ErrReadOnlyFolder);
  auto t = sql::MboxTables(mbox.Prefix());
  if (!t) return trace::Failure(t);

  // A sequence set of a session with its own numbering names UIDs, and
  // the replies are numbered by it.
  std::shared_ptr<set::View> view = mbox.SeqView();
  bool byUid = uid || view;
  std::string msgSet = !uid && view ? view->UidSet(numSet) : numSet;
  std::uint64_t maxNum = 0;
  if (byUid) {
    auto next = mbox.GetUidNext(ctx);
    if (!next) return trace::Failure(next);
    maxNum = *next > 0 ? *next - 1 : 0;
  } else {
    auto count = mbox.GetCurrentMsgCount(ctx);
    if (!count) return trace::Failure(count);
    maxNum = *count;
  }
  const std::string cond = set::NewConditionGenerator(ctx, msgSet, maxNum, byUid).Condition();
  if (cond == set::EmptyCondition) return types::ImapStoreFlagsIter([](const auto&) {});

  auto run = std::make_shared<storeRun>();
  run->ctx = ctx;
  run->prefix = mbox.Prefix();
  run->name = mbox.Name();
  run->uid = uid;
  run->silent = silent;
  run->view = std::move(view);
  // The changed flags go out as the rows are read, as fast as the client
  // takes them: one mailbox's changes hold only its share of the pool.
  auto share = pool::TakeStreamShare(ctx, pool, run->prefix);
  if (!share) return trace::Failure(share);
  run->share = std::move(*share);
  auto tx = pool->Begin(ctx);
  if (!tx) return trace::Failure(tx);
  run->tx.emplace(std::move(*tx));
  // The folder table first, as every writer of the mailbox takes it: a move
  // of the mailbox to another database locks its tables in that order.
  if (auto err = pgpool::TxExec(*run->tx).Exec(
          ctx, gq::Raw(fmt::format("lock table {} in row share mode", (*t)("folder")))))
    return trace::Failure(err);

  auto ids = getOrSetFlagIDs(ctx, run->prefix, *run->tx, flags);
  if (!ids) return trace::Failure(ids);
  // Adding or removing flags other than \Seen and \Deleted leaves the
  // folder's counters as they are.
  if (op == "+" || op == "-") {
    run->recount = false;
    for (const auto& f : flags) {
      std::string lower = common::util::ToLower(f);
      if (lower == "\\seen" || lower == "\\deleted") run->recount = true;
    }
  }
  // The message's new flags, sorted and without repeats, from its present
  // ones (old), and whether they differ from those. Adding a flag the row
  // lacks, or removing one it holds, changes it whatever the rest: the
  // sort is compared only where that test cannot tell (a row whose flags
  // may merely be unsorted or repeated).
  std::string newFlags, changes;
  if (op == "+") {
    newFlags =
        "(select coalesce(array_agg(distinct v order by v), '{}'::integer[]) from "
        "unnest(coalesce(mf.flags, '{}') || $2::integer[]) as v)";
    changes = fmt::format(
        "case when not coalesce(mf.flags, '{{}}') @> $2::integer[] then true else mf.flags is "
        "distinct from {} end",
        newFlags);
  } else if (op == "-") {
    newFlags =
        "(select coalesce(array_agg(distinct v order by v), '{}'::integer[]) from "
        "unnest(coalesce(mf.flags, '{}')) as v where v <> all($2::integer[]))";
    changes = fmt::format(
        "case when coalesce(mf.flags, '{{}}') && $2::integer[] then true else mf.flags is "
        "distinct from {} end",
        newFlags);
  } else {
    newFlags =
        "(select coalesce(array_agg(distinct v order by v), '{}'::integer[]) from "
        "unnest($2::integer[]) as v)";
    changes = "mf.flags is distinct from " + newFlags;
  }
  // One update over the message set: only the rows whose flags change are
  // written, each with the mailbox's next change number (its column's
  // default), which spares the flag trigger's call per row. The first row
  // (kind 0) holds the flag table in name order, read by the same
  // statement; then every selected message in sequence order (kind 1),
  // marked whether it changed, with its new flag ids, which the flag
  // table's order names in name order (a join and a group per message cost
  // about a tenth of the statement).
  const std::string text = fmt::format(
      "with s as materialized (select m.id, m.num, m.uid from {0} as m where m.folder_id = "
      "(select id from {2} where name = $1) and m.deleted = false and {3}), "
      "u as (update {1} as mf set flags = {4}, modseq = default from s where mf.message_id = s.id "
      "and {6} returning mf.message_id, mf.flags) "
      "select 0 as k, 0::bigint, 0::bigint, false, null::integer[], array_agg(f.id order by "
      "f.name), array_agg(f.name order by f.name) from {5} as f "
      "union all "
      "select 1, s.num, s.uid, u.message_id is not null, u.flags, null, null from s left join u "
      "on u.message_id = s.id order by 1, 2",
      (*t)("message"), (*t)("message_flag"), (*t)("folder"), cond, newFlags, (*t)("flag"), changes);
  auto rows = run->tx->Stream(ctx, gq::SQL{text, {run->name, std::move(*ids)}});
  if (!rows) return trace::Failure(rows);
  run->rows.emplace(std::move(*rows));

  return types::ImapStoreFlagsIter([run](const auto& yield) {
    if (!run->rows) return;
    bool stopped = false;
    flagOrder order;
    for (;;) {
      auto more = run->rows->Next(run->ctx);
      if (!more) {
        run->Abandon();
        yield(nullptr, trace::Trace(more.error()));
        return;
      }
      if (!*more) break;
      const auto& row = run->rows->Row();
      std::int64_t kind = 0;
      if (auto err = dbtypes::Decode(row.At(row.Row(), 0), kind)) {
        run->Abandon();
        yield(nullptr, trace::Trace(err));
        return;
      }
      if (kind == 0) {
        if (auto err = readFlagOrder(row, order)) {
          run->Abandon();
          yield(nullptr, trace::Trace(err));
          return;
        }
        continue;
      }
      auto v = std::make_shared<types::StoreIterValue>();
      std::uint64_t u = 0;
      bool changed = false;
      std::vector<std::string> names;
      if (auto err = readStoreRow(row, order, v->Num, u, changed, names)) {
        run->Abandon();
        yield(nullptr, trace::Trace(err));
        return;
      }
      if (run->view) {
        v->Num = run->view->Seq(u);
        if (v->Num == 0) continue;
        if (changed) run->view->NoteOwn(u, names);
      }
      // An unchanged message gets no reply.
      if (!run->silent && changed) {
        if (run->view) v->Flags = names;
        std::string text = fmt::format("{}", fmt::join(names, " "));
        v->Res =
            run->uid ? fmt::format("UID {} FLAGS ({})", u, text) : fmt::format("FLAGS ({})", text);
      }
      if (!yield(std::move(v), {})) {
        stopped = true;
        break;
      }
    }
    if (auto err = run->Finish()) {
      run->Abandon();
      // The replies have gone out, but the change is not kept: the client
      // must not get an OK for it.
      if (stopped)
        common::journal::Debug(fmt::format("STORE not kept: {}", err.Text()));
      else
        yield(nullptr, err);
    }
  });
}

}  // namespace orvo::plugins::mailstorage::pgsql2::iterators
