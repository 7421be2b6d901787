/*
 * Ties the task queue's handlers and the cron jobs to one context. Load registers the handlers
 * with the settings plugin, then starts the scheduler and a watcher that blocks until the context
 * ends and shuts the scheduler down. After a successful Load, WaitExit and the destructor both
 * join that watcher, so they block until the context has ended.
 */
#include "internal/common/trace/trace.h"
#include "internal/engines/bg_tasks_queue/bg_tasks_queue.h"
#include "internal/plugins/settingsdb/plugin.h"

namespace orvo::engines::bg_tasks_queue {

namespace trace = common::trace;
namespace settingsdb = plugins::settingsdb;

namespace {

struct Registration {
  const char* moduleID;
  const char* method;
  settingsdb::TaskHandler handler;
  settingsdb::TaskHandler onDrop;
  uint64_t batchSize;
};

}  // namespace

Engine::~Engine() { watcher.Wait(); }

orvo::Error Engine::Load(const Context& ctx) {
  if (auto s = settingsdb::Settings.load()) {
    const Registration regs[] = {
        {"mailstorage", "clear_recovery", handleClearRecovery, nullptr, 1},
        {"mailstorage", "rename_mailbox", handleRenameMailbox, handleRenameMailboxOnDrop, 1},
        {"domains", "rename_domain", handleRenameDomain, nullptr, 1},
        {"mailstorage", "change_storage", handleChangeStorage, handleChangeStorageOnDrop, 1},
        {"mailstorage", "delete_messages", handleDeleteMessages, nullptr, 3},
        {"mailstorage", "delete_folder", handleDeleteFolder, nullptr, 3},
    };
    for (const auto& r : regs)
      if (auto err = s->RegisterBGTaskQueueHandler(ctx, r.moduleID, r.method, r.handler, r.onDrop,
                                                   r.batchSize))
        return trace::Trace(err);
  }
  auto started = startCron(ctx);
  if (!started) return trace::Trace(started.error());
  cron = std::move(*started);
  // Started only once cron is set, because it reaches cron through this; the join in the
  // destructor keeps the engine alive until the shutdown has returned.
  watcher.Go([this, ctx] {
    ctx.Wait();
    cron->Shutdown();
  });
  return {};
}

// The watcher ends right after the shutdown; joining it is the wait.
void Engine::WaitExit() { watcher.Wait(); }

}  // namespace orvo::engines::bg_tasks_queue
