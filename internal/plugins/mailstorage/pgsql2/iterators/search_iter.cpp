/*
 * Builds one SELECT from the criteria, sends it on a connection counted in the mailbox's share of
 * the pool, and returns a closure that turns the streamed rows into batches of numbers. What the
 * closure needs sits in a shared run state, filled in the order share, connection, rows and
 * released in the reverse order. Failures before the closure exists come back as the result; later
 * ones go to the yield callback.
 */
#include "internal/plugins/mailstorage/pgsql2/iterators/search_iter.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/set/view.h"
#include "internal/plugins/mailstorage/pgsql2/sql/tables.h"

namespace orvo::plugins::mailstorage::pgsql2::iterators {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;

namespace {

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

struct searchRun {
  common::Context ctx = common::Context::Background();
  bool uid = false;
  // The session's numbering: numbers are its own, and a message it does
  // not hold is not found.
  std::shared_ptr<set::View> view;
  // The order of these members matters: a run dropped without Close is destroyed from the bottom
  // up, so the rows end first, then the connection, then the share.
  pool::DbPool db;
  // The mailbox's share of the pool the connection counts in.
  pool::StreamShare share;
  pgpool::Conn conn;
  std::optional<pgpool::RowStream> rows;

  // A stream left unfinished takes its connection with it.
  void Close() {
    rows.reset();
    conn.Release();
    share.Release();
  }
};

}  // namespace

orvo::Result<types::ImapSearchIter> SearchIterator(const common::Context& ctx, ifaces::MBox& mbox,
                                                   search::KW& condition, bool uid, pool::Pool& p) {
  search::Params params;
  // The folder name is bound before the criteria add their values, because the statement text
  // refers to it as $1.
  params.Bind(mbox.Name());
  auto c = condition.Condition(params);
  if (!c || c->Condition == search::kNoMessage) return types::ImapSearchIter([](const auto&) {});

  auto t = sql::MboxTables(mbox.Prefix());
  if (!t) return trace::Failure(t);
  std::string text =
      fmt::format("with folder as (select id from {} where name = $1)", (*t)("folder"));
  // The criteria's CTEs continue the WITH list that folder opens, hence the leading comma: a and b
  // give "with folder as (...), a, b".
  if (!c->CTEs.empty()) text += ",\n" + Join(c->CTEs, ",\n");
  text += fmt::format("\nselect m.num, m.uid from {} as m", (*t)("message"));
  if (!c->LeftJoins.empty()) text += "\n" + Join(c->LeftJoins, "\n");
  text += fmt::format(
      "\nwhere m.folder_id in (table folder) and m.deleted = false and {}\norder by m.num",
      c->Condition);

  auto run = std::make_shared<searchRun>();
  run->ctx = ctx;
  run->uid = uid;
  run->view = mbox.SeqView();
  auto db = p.Get(ctx, mbox.Domain(), mbox.Prefix());
  if (!db) return trace::Failure(db);
  run->db = *db;
  // The numbers go out as the rows are read, as fast as the client takes
  // them: one mailbox's searches hold only its share of the pool.
  auto share = pool::TakeStreamShare(ctx, run->db, mbox.Prefix());
  if (!share) return trace::Failure(share);
  run->share = std::move(*share);
  auto conn = run->db->Acquire(ctx);
  if (!conn) return trace::Failure(conn);
  run->conn = std::move(*conn);
  auto rows = run->conn.Stream(ctx, gq::SQL{std::move(text), std::move(params.values())});
  if (!rows) return trace::Failure(rows);
  run->rows.emplace(std::move(*rows));

  // Copies of the iterator share one run. Once it is closed rows is empty, so a second call
  // returns without yielding.
  return types::ImapSearchIter([run](const auto& yield) {
    if (!run->rows) return;
    std::vector<std::uint64_t> batch;
    batch.reserve(kSearchBatch);
    for (;;) {
      auto more = run->rows->Next(run->ctx);
      if (!more) {
        // Closing comes before the callback, which then runs with no connection held. Numbers
        // gathered since the last full batch are dropped.
        run->Close();
        yield({}, trace::Trace(more.error()));
        return;
      }
      if (!*more) break;
      std::uint64_t num = 0, u = 0;
      if (auto err = run->rows->Row().Scan(num, u)) {
        run->Close();
        yield({}, trace::Trace(err));
        return;
      }
      if (run->view) {
        std::uint64_t seq = run->view->Seq(u);
        // This skips the row in a UID search too, although the view's number is not used there.
        if (seq == 0) continue;
        num = seq;
      }
      batch.push_back(run->uid ? u : num);
      if (batch.size() == kSearchBatch) {
        if (!yield(batch, {})) {
          run->Close();
          return;
        }
        batch.clear();
      }
    }
    // A match count that is a multiple of kSearchBatch leaves nothing here, and no empty batch is
    // yielded.
    run->Close();
    if (!batch.empty()) yield(batch, {});
  });
}

}  // namespace orvo::plugins::mailstorage::pgsql2::iterators
