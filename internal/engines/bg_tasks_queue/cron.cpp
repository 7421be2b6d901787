// The scheduled housekeeping jobs of a pass.
#include "internal/common/journal/journal.h"
#include "internal/common/noerrors/noerrors.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/bg_tasks_queue/bg_tasks_queue.h"
#include "internal/engines/ui/handlers/user/calendars/events/approvals.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/settingsdb/cluster_status.h"
#include "internal/plugins/settingsdb/plugin.h"

namespace orvo::engines::bg_tasks_queue {

namespace trace = common::trace;
namespace journal = common::journal;
namespace scheduler = common::scheduler;
namespace mailstorage = plugins::mailstorage;
namespace settingsdb = plugins::settingsdb;
using namespace std::chrono_literals;

namespace {

// A job's fault is written to the debug log like its failures.
scheduler::Job Guarded(std::function<void()> job) {
  return [job = std::move(job)] {
    if (auto err = common::noerrors::PanicToError(job)) journal::Debug(err);
  };
}

}  // namespace

// Takes the domains one at a time. A failure on one of them is logged and the loop goes on, so the
// others still get their reset; only a failed plugin lookup ends the run before a counter is
// touched.
void dailyCounterReset(const Context& ctx) {
  journal::Debug("start mailstorage daily reset");
  auto plugins = mailstorage::GetPlugins();
  if (!plugins) {
    journal::Debug(trace::Trace(plugins.error()));
    return;
  }
  for (const auto& [domain, plugin] : *plugins) {
    auto settings = mailstorage::As<mailstorage::StorageSettings>(plugin);
    if (!settings) {
      journal::Debug(trace::Trace(settings.error()));
      continue;
    }
    // Tested before the counters are asked for, so a domain whose storage is not ready is passed
    // over without a log line.
    if ((*settings)->StorageNotReady(ctx, domain)) continue;
    auto counters = mailstorage::As<mailstorage::Counters>(plugin);
    if (!counters) {
      journal::Debug(trace::Trace(counters.error()));
      continue;
    }
    if (auto err = (*counters)->ResetDailySentMsgCount(ctx, domain))
      journal::Debug(trace::Trace(err));
  }
}

storageResetWatch::storageResetWatch() : remembered(settingsdb::GetMultiStorageResetTime()) {}

// Compares a fresh snapshot with the remembered one. With a at 10 and b at 20 remembered, a
// snapshot of a at 10, b at 25 and c at 5 marks b and c: a differing time counts even if it is
// earlier, and so does a domain not seen before. A domain gone from the snapshot causes no reset.
void storageResetWatch::operator()(const Context&) {
  auto current = settingsdb::GetMultiStorageResetTime();
  std::vector<std::string> changed;
  for (const auto& [domain, at] : current) {
    auto it = remembered.find(domain);
    if (it == remembered.end() || it->second != at) changed.push_back(domain);
  }
  // Replaced before the early returns and the resets below, so a change is acted on in one run and
  // not again on the next tick. The names in changed are copies and outlive the move.
  remembered = std::move(current);
  if (changed.empty()) return;
  // Every storage plugin forgets the domain, whichever serves it now.
  auto pool = plugins::pool::Pool.load();
  if (!pool) return;
  auto all = pool->GetAll(plugins::base::TypeMailStorage);
  if (!all) {
    journal::Debug(trace::Trace(all.error()));
    return;
  }
  for (const auto& domain : changed)
    for (const auto& plugin : *all)
      if (auto p = mailstorage::As<mailstorage::StorageSettings>(plugin))
        (*p)->ResetStorageConns(domain);
}

void approvalCheck(const Context& ctx) {
  ui::handlers::user::calendars::events::RunApprovalCheck(ctx);
}

void dropExpiredAuthSessions(const Context& ctx) {
  auto s = settingsdb::Settings.load();
  if (!s) return;
  if (auto err = s->DropExpiredAuthSessions(ctx)) journal::Debug(trace::Trace(err));
}

orvo::Result<std::unique_ptr<scheduler::Scheduler>> startCron(
    const Context& ctx, std::shared_ptr<scheduler::Clock> clock) {
  auto s = std::make_unique<scheduler::Scheduler>(std::move(clock));
  // The watch compares with the reset times as they are now: times recorded
  // before the pass began cause no reset in it.
  auto watch = std::make_shared<storageResetWatch>();
  orvo::Error err = s->Daily({{0, 0, 0}}, Guarded([ctx] { dailyCounterReset(ctx); }));
  // The job holds the watch by shared pointer, so copies of the job work on the same remembered
  // times.
  if (!err) err = s->Every(1s, Guarded([ctx, watch] { (*watch)(ctx); }));
  if (!err) err = s->Every(60s, Guarded([ctx] { approvalCheck(ctx); }));
  if (!err) err = s->Every(1h, Guarded([ctx] { dropExpiredAuthSessions(ctx); }));
  // The first failed registration skips the later ones, and the scheduler is dropped without
  // having been started.
  if (err) return trace::Failure(err);
  s->Start();
  return s;
}

}  // namespace orvo::engines::bg_tasks_queue
