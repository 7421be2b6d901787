// The background task queue: registration of handlers, their processing
// loops, and the queue operations of the web interface and the modules.
#include <fmt/format.h>

#include "internal/common/journal/journal.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/noerrors/noerrors.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"
#include "internal/plugins/settingsdb/pgsql/sql/tasks.h"

namespace orvo::plugins::settingsdb::pgsql {

namespace trace = common::trace;
namespace journal = common::journal;
namespace jsoncodec = common::jsoncodec;
namespace pgpool = common::dbi::pgpool;

namespace {

// The wait comes before the first cycle too, so a new handler sees its first task no sooner than a
// second after registration.
constexpr auto kCycleInterval = std::chrono::seconds(1);

// Method comes first here, while RegisterBGTaskQueueHandler takes the module id first: "work" of
// module "test" gives "work|test". Registering, putting and dropping must all use this key to find
// each other's entries.
std::string HandlerKey(const std::string& method, const std::string& moduleID) {
  return fmt::format("{}|{}", method, moduleID);
}

// The handler's error; a fault raised inside the handler counts as one.
orvo::Error RunHandler(const TaskHandler& handler, const Context& ctx, const types::BGTask& task) {
  orvo::Error err;
  if (auto fault = common::noerrors::PanicToError([&] { err = handler(ctx, task); })) return fault;
  return err;
}

// One cycle in the transaction tx: the handler's rows that are done are
// deleted, the others get their failure recorded.
orvo::Error ProcessTasks(const Context& ctx, pgpool::Tx& tx, const std::string& method,
                         const std::string& moduleID, const TaskHandler& handler,
                         uint64_t batchSize) {
  // The rows are taken in tx, so the deletes and failure records below commit or roll back
  // together with the taking.
  auto tasks = sql::TakeTasks(ctx, tx, method, moduleID, batchSize);
  if (!tasks) return trace::Trace(tasks.error());
  std::vector<std::string> done;
  for (const auto& task : *tasks) {
    auto err = RunHandler(handler, ctx, task);
    if (!err) {
      done.push_back(task.ID);
      continue;
    }
    // UnTrace leaves the handler's own text for the row. If this write fails, the whole cycle
    // rolls back and the IDs in done are not deleted: with "good" handled and the record for "bad"
    // failing, "good" runs again next cycle. Handlers must therefore tolerate repeats.
    if (auto e = sql::SetTaskError(ctx, tx, task.ID, trace::UnTrace(err).Text()))
      return trace::Trace(e);
    journal::Debug(fmt::format("handle tasks for method \"{}\" and module id \"{}\" failed: {}",
                               method, moduleID, err.Text()));
  }
  // Returning no error here lets the transaction commit, which keeps the failures recorded above.
  if (done.empty()) return {};
  return trace::Trace(sql::DeleteTasks(ctx, tx, done));
}

}  // namespace

// Runs until ctx ends. Errors are only journalled, since the next cycle tries again.
void pgsqlSettingsDb::TaskProcessor(const Context& ctx, const std::string& method,
                                    const std::string& moduleID, const TaskHandler& handler,
                                    uint64_t batchSize) {
  // A new wait after every cycle: cycles of one handler never overlap and
  // begin at least a second apart.
  while (!ctx.WaitFor(kCycleInterval)) {
    if (auto err = ping(ctx)) {
      journal::Debug(trace::Trace(err));
      continue;
    }
    // Loaded anew in each cycle, so a replaced pool is picked up by the next one; without a pool
    // the cycle is skipped.
    auto p = pool.load();
    if (!p) continue;
    auto err = pgpool::BeginFunc(ctx, *p, [&](pgpool::Tx& tx) {
      return ProcessTasks(ctx, tx, method, moduleID, handler, batchSize);
    });
    if (err) journal::Debug(trace::Trace(err));
  }
}

// Allows one handler per method and module and starts its loop. Ending ctx stops the loop but
// leaves the key registered, so tasks can still be put.
orvo::Error pgsqlSettingsDb::RegisterBGTaskQueueHandler(
    const Context& ctx, const std::string& moduleID, const std::string& method, TaskHandler handler,
    TaskHandler onDropHandler, uint64_t getBatchSize) {
  auto key = HandlerKey(method, moduleID);
  bool added = false;
  // The function runs only when the key is absent, so a duplicate leaves added false and returns
  // before it can replace the drop handler or start a second loop.
  taskHandlers.GetOrSetFunc(key, [&] {
    added = true;
    return handler;
  });
  if (!added)
    return trace::Errorf(
        "task handler for method \"{}\" already registered by module with id \"{}\"", method,
        moduleID);
  // Stored only when set, so that finding a key in this map means there is something to call.
  if (onDropHandler) taskOnDropHandlers.Set(key, onDropHandler);
  // The loop owns copies of its arguments but holds the plugin by plain pointer, so the plugin
  // must outlive it.
  taskProcessors.Go([this, ctx, method, moduleID, handler = std::move(handler), getBatchSize] {
    TaskProcessor(ctx, method, moduleID, handler, getBatchSize);
  });
  return {};
}

orvo::Error pgsqlSettingsDb::PutBGTasksToQueue(const Context& ctx, const std::string& method,
                                               const std::string& moduleID,
                                               const std::vector<boost::json::value>& tasksData) {
  // Checked before the registration, so putting nothing succeeds even for an unknown method.
  if (tasksData.empty()) return {};
  if (!taskHandlers.Exist(HandlerKey(method, moduleID)))
    return trace::Errorf("task handler for method \"{}\" not registered by module with id \"{}\"",
                         method, moduleID);
  if (auto err = ping(ctx)) return trace::Trace(err);
  std::vector<types::BGTask> tasks;
  tasks.reserve(tasksData.size());
  for (const auto& payload : tasksData) {
    types::BGTask t;
    t.Method = method;
    t.ModuleID = moduleID;
    // The optional needs a value before the assign below; {"n":1} then becomes its seven bytes of
    // JSON text.
    t.Data.emplace();
    // An absent payload is stored as empty data.
    if (!payload.is_null()) {
      auto text = jsoncodec::Serialize(payload);
      // Nothing has been written yet, so one payload that cannot be serialized keeps the whole
      // batch out.
      if (!text) return trace::Trace(text.error());
      t.Data->assign(text->begin(), text->end());
    }
    tasks.push_back(std::move(t));
  }
  return withPool([&](Pool& p) { return sql::PutTasks(ctx, p, tasks); });
}

orvo::Result<BGTasksPage> pgsqlSettingsDb::GetBGTasksFromQueue(
    const Context& ctx, const types::Pagination& pagination) {
  if (auto err = ping(ctx)) return trace::Failure(err);
  auto p = currentPool();
  if (!p) return trace::Failure(p);
  auto rows = sql::GetTasks(ctx, **p, pagination);
  if (!rows) return trace::Failure(rows);
  BGTasksPage page;
  // The total travels in the rows, so a page past the end reports 0: with five tasks and size 2,
  // page 3 says 5 and page 4 says 0.
  if (!rows->empty()) page.Total = rows->front().Total;
  page.Tasks.reserve(rows->size());
  for (auto& r : *rows) page.Tasks.push_back(std::move(static_cast<types::BGTask&>(r)));
  return page;
}

orvo::Error pgsqlSettingsDb::DeleteBGTaskFromQueue(const Context& ctx, const std::string& taskID) {
  if (auto err = ping(ctx)) return trace::Trace(err);
  auto p = currentPool();
  if (!p) return trace::Trace(p.error());
  // Read before deleting, because the drop handler needs the method, module and data; an unknown
  // id ends here with the no-row error.
  auto task = sql::GetTask(ctx, **p, taskID);
  if (!task) return trace::Trace(task.error());
  if (auto err = sql::DeleteTask(ctx, **p, taskID)) return trace::Trace(err);
  auto [onDrop, ok] = taskOnDropHandlers.GetExist(HandlerKey(task->Method, task->ModuleID));
  if (!ok) return {};
  // The row is already gone, so a failing drop handler is reported but not retried.
  return trace::Trace(RunHandler(onDrop, ctx, *task));
}

orvo::Result<int64_t> pgsqlSettingsDb::CountTasks(const Context& ctx, const std::string& method,
                                                  const std::string& moduleID) {
  if (auto err = ping(ctx)) return trace::Failure(err);
  return withPool([&](Pool& p) { return sql::CountTasks(ctx, method, moduleID, p); });
}

}  // namespace orvo::plugins::settingsdb::pgsql
