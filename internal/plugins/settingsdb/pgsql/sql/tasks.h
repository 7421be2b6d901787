// Statements of the background task queue (table tasks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/jsoncodec/fields.h"
#include "internal/plugins/settingsdb/pgsql/sql/sql.h"
#include "internal/types/directory.h"
#include "internal/types/tasks.h"

namespace orvo::plugins::settingsdb::pgsql::sql {

using common::dbi::pgpool::Tx;

// A row of a page of the queue with the number of rows of the whole table.
struct taskWithTotal : types::BGTask {
  std::int64_t Total = 0;
};
BOOST_DESCRIBE_STRUCT(taskWithTotal, (types::BGTask), (Total))
ORVO_FIELDS(taskWithTotal, {"Total", "", "total", 0})

// Inserts all rows in one statement: method, module id and data of each; the
// database gives the rest.
orvo::Error PutTasks(const Context& ctx, Pool& pool, const std::vector<types::BGTask>& tasks);
orvo::Result<std::int64_t> CountTasks(const Context& ctx, const std::string& method,
                                      const std::string& moduleID, Pool& pool);
// The row with that id; ErrNoRows of the pool when there is none.
orvo::Result<types::BGTask> GetTask(const Context& ctx, Pool& pool, const std::string& taskID);
orvo::Error DeleteTask(const Context& ctx, Pool& pool, const std::string& taskID);
// One page in insertion order (rows of one insertion time by id): with PageNum above 0, PageSize
// rows after the pages before it (a PageSize of 0 sets no limit); otherwise every row.
orvo::Result<std::vector<taskWithTotal>> GetTasks(const Context& ctx, Pool& pool,
                                                  const types::Pagination& pagination);

// The statements of one processing cycle, in the cycle's transaction.

// The oldest rows of the kind, at most limit, locked for the transaction;
// rows another transaction holds are skipped.
orvo::Result<std::vector<types::BGTask>> TakeTasks(const Context& ctx, Tx& tx,
                                                   const std::string& method,
                                                   const std::string& moduleID,
                                                   std::uint64_t limit);
// Records a handler failure on the row: its text and the database's now().
orvo::Error SetTaskError(const Context& ctx, Tx& tx, const std::string& taskID,
                         const std::string& lastError);
orvo::Error DeleteTasks(const Context& ctx, Tx& tx, const std::vector<std::string>& taskIDs);

}  // namespace orvo::plugins::settingsdb::pgsql::sql
