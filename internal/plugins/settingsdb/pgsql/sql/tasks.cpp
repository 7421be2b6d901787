/*
 * Stores background tasks as rows and hands them out for processing. PutTasks adds rows; a
 * processing cycle then calls TakeTasks, which locks a batch, and ends each task with DeleteTasks
 * or SetTaskError on the same transaction, because the locks last no longer than that. The calls
 * that take a pool stand outside the cycle and serve counting, lookup, paging and single deletion.
 */
#include "internal/plugins/settingsdb/pgsql/sql/tasks.h"

#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/sql/tables/tables.h"

namespace orvo::plugins::settingsdb::pgsql::sql {

namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace dt = common::dbi::dt;
namespace trace = common::trace;

namespace {

// GetTask and TakeTasks share this column list, so both fill a BGTask from the same columns; a
// column added to the type for reading belongs here too.
gq::SelectDataset SelectTasks(const tables::Tasks& t) {
  return Q.From(t.T).Select(t.ID, t.Method, t.ModuleID, t.Data, t.CreatedAt, t.LastError,
                            t.UpdatedAt);
}

}  // namespace

// A task without data is stored with empty bytes, not SQL null. The id and creation time of the
// given tasks are ignored.
orvo::Error PutTasks(const Context& ctx, Pool& pool, const std::vector<types::BGTask>& tasks) {
  tables::Tasks t;
  std::vector<gq::Record> rows;
  rows.reserve(tasks.size());
  for (const auto& task : tasks)
    rows.push_back(gq::Record{{t.Method, task.Method},
                              {t.ModuleID, task.ModuleID},
                              {t.Data, task.Data.value_or(common::jsoncodec::Bytes{})}});
  return trace::Trace(pgpool::Exec(pool).Exec(ctx, Q.Insert(t.T).RowList(rows)));
}

// A count without grouping yields one row even when nothing matches, so an unknown kind gives 0
// and not ErrNoRows.
orvo::Result<std::int64_t> CountTasks(const Context& ctx, const std::string& method,
                                      const std::string& moduleID, Pool& pool) {
  tables::Tasks t;
  std::int64_t n = 0;
  if (auto err = pgpool::Query(pool).QueryRow(
          ctx, Q.From(t.T).Select(dt::Count1()).Where(t.Method.Eq(method), t.ModuleID.Eq(moduleID)),
          n))
    return trace::Failure(err);
  return n;
}

orvo::Result<types::BGTask> GetTask(const Context& ctx, Pool& pool, const std::string& taskID) {
  tables::Tasks t;
  auto row =
      pgpool::Struct<types::BGTask>(pool).QueryOne(ctx, SelectTasks(t).Where(t.ID.Eq(taskID)));
  if (!row) return trace::Failure(row);
  return row;
}

orvo::Error DeleteTask(const Context& ctx, Pool& pool, const std::string& taskID) {
  tables::Tasks t;
  return trace::Trace(pgpool::Exec(pool).Exec(ctx, Q.Delete(t.T).Where(DC(t.ID).Eq(taskID))));
}

orvo::Result<std::vector<taskWithTotal>> GetTasks(const Context& ctx, Pool& pool,
                                                  const types::Pagination& pagination) {
  tables::Tasks t;
  // The window count is computed before limit and offset apply, so every row of a page carries the
  // size of the whole table. A page past the end has no rows and therefore no total either.
  auto ds = Q.From(t.T)
                .Select(dt::Star(), dt::L("count(*) over ()").As("total"))
                // The id breaks ties of one insertion time, so that pages
                // neither overlap nor leave rows out.
                .Order(t.CreatedAt.Asc(), t.ID.Asc());
  // Pages count from 1: PageNum 3 with PageSize 20 gives limit 20 and offset 40. With PageSize 0
  // the offset is 0 for every page, so the whole table comes back.
  if (pagination.PageNum > 0) {
    if (pagination.PageSize > 0) ds = ds.Limit(static_cast<std::uint64_t>(pagination.PageSize));
    ds = ds.Offset(static_cast<std::uint64_t>(pagination.PageSize * (pagination.PageNum - 1)));
  }
  auto rows = pgpool::Struct<taskWithTotal>(pool).Query(ctx, ds);
  if (!rows) return trace::Failure(rows);
  return rows;
}

// Skipping locked rows lets several workers take from one kind at once without waiting for each
// other or getting the same task. An empty result can thus also mean that the matching rows are
// held elsewhere.
orvo::Result<std::vector<types::BGTask>> TakeTasks(const Context& ctx, Tx& tx,
                                                   const std::string& method,
                                                   const std::string& moduleID,
                                                   std::uint64_t limit) {
  tables::Tasks t;
  auto rows = pgpool::TxStruct<types::BGTask>(tx).Query(
      ctx, SelectTasks(t)
               .Where(t.Method.Eq(method), t.ModuleID.Eq(moduleID))
               .Order(t.ID.Asc())
               .Limit(limit)
               .ForUpdate(gq::LockWait::SkipLocked));
  if (!rows) return trace::Failure(rows);
  return rows;
}

// The row stays in the queue, and TakeTasks does not look at LastError, so the task can be taken
// again after the commit.
orvo::Error SetTaskError(const Context& ctx, Tx& tx, const std::string& taskID,
                         const std::string& lastError) {
  tables::Tasks t;
  return trace::Trace(pgpool::TxExec(tx).Exec(
      ctx, Q.Update(t.T)
               .Set(gq::Record{{t.LastError, lastError}, {t.UpdatedAt, dt::Now()}})
               .Where(t.ID.Eq(taskID))));
}

// The ids travel as one array parameter, so the statement keeps its shape for any batch size; an
// empty list matches no row.
orvo::Error DeleteTasks(const Context& ctx, Tx& tx, const std::vector<std::string>& taskIDs) {
  tables::Tasks t;
  return trace::Trace(pgpool::TxExec(tx).Exec(
      ctx, Q.Delete(t.T).Where(DC(t.ID).Eq(dt::AnyUUID(common::dbi::types::UUIDArray(taskIDs))))));
}

}  // namespace orvo::plugins::settingsdb::pgsql::sql
