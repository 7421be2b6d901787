// The background-task engine, the first engine of every pass: with a
// settings database it registers the handlers of the long administrative
// work that other modules queue (recovery clearing, mailbox and domain
// renames, mailbox moves, deletions of messages and folders), and in every
// case it runs the scheduled housekeeping jobs until the pass ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/scheduler/scheduler.h"
#include "internal/common/task.h"
#include "internal/common/trace/error.h"
#include "internal/engines/engine.h"
#include "internal/types/tasks.h"

namespace orvo::engines::bg_tasks_queue {

using common::Context;

class Engine final : public engines::Engine {
 public:
  ~Engine() override;
  orvo::Error Load(const Context& ctx) override;
  // Returns once the scheduler has been shut down at the end of the pass.
  void WaitExit() override;

 private:
  std::unique_ptr<common::scheduler::Scheduler> cron;
  common::TaskGroup watcher;
};

// What the web interface also calls directly when the task queue is off.

// Starts moving the mailbox to the storage database of newAccessKey; done
// once the move has started (its outcome is in its progress record).
orvo::Error ChangeStorage(const Context& ctx, const std::string& domain, const std::string& email,
                          const std::string& newAccessKey, bool dropOnError);
// Renames the mailbox. Its renaming mark is removed (and the domain's
// storage reset time recorded) when the rename succeeds or, with
// dropOnError, also when it fails.
orvo::Error RenameMailbox(const Context& ctx, const std::string& domain,
                          const std::string& oldEmail, const std::string& newEmail,
                          bool dropOnError);
// Renames the domain, in a task of its own when async; succeeds once the
// domain's storage plugin is found. The outcome is recorded in the cluster
// status: the renaming mark removed, or its record holding the failure. A
// rename left unfinished (mailboxes of a further storage database whose
// commit failed) is the error when not async, so that the queue tries the
// task again; that new attempt completes it.
orvo::Error RenameDomain(const Context& ctx, const std::string& oldDomain,
                         const std::string& newDomain, bool async);

// The task handlers as the engine registers them.
orvo::Error handleClearRecovery(const Context& ctx, const types::BGTask& task);
orvo::Error handleRenameMailbox(const Context& ctx, const types::BGTask& task);
orvo::Error handleRenameMailboxOnDrop(const Context& ctx, const types::BGTask& task);
orvo::Error handleRenameDomain(const Context& ctx, const types::BGTask& task);
orvo::Error handleChangeStorage(const Context& ctx, const types::BGTask& task);
orvo::Error handleChangeStorageOnDrop(const Context& ctx, const types::BGTask& task);
orvo::Error handleDeleteMessages(const Context& ctx, const types::BGTask& task);
orvo::Error handleDeleteFolder(const Context& ctx, const types::BGTask& task);

// Waits for domain renames running in tasks of their own.
void WaitRenames();

// The scheduler of a pass with its four jobs, started: the daily counter
// reset at local midnight, the storage reset watch every second, the
// approval check every minute and the expired-session removal every hour.
orvo::Result<std::unique_ptr<common::scheduler::Scheduler>> startCron(
    const Context& ctx,
    std::shared_ptr<common::scheduler::Clock> clock = common::scheduler::SystemClock());

// The jobs, each run under the pass context.
void dailyCounterReset(const Context& ctx);
void approvalCheck(const Context& ctx);
void dropExpiredAuthSessions(const Context& ctx);
// Resets the storage connections of every domain whose reset time in the
// cluster status changed since the last run (or since it was made).
class storageResetWatch {
 public:
  storageResetWatch();
  void operator()(const Context& ctx);

 private:
  std::map<std::string, std::chrono::system_clock::time_point> remembered;
};

}  // namespace orvo::engines::bg_tasks_queue
