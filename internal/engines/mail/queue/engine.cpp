// The engine and its loop: one loop task per pass, woken by its ticks and by
// rows queued on this node, a run token so that runs never overlap, and a
// run context bounded by the run's time limit.
#include <atomic>
#include <tuple>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/mail/extensions/notify/notify.h"
#include "internal/engines/mail/queue/message/message.h"
#include "internal/engines/mail/queue/queue.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/plugins/smtpqueue/plugin.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::queue {

namespace trace = common::trace;
namespace journal = common::journal;
namespace smtpqueue = plugins::smtpqueue;
namespace notify = extensions::notify;
using settings_v2::S;

const orvo::Error ErrQueueDeliveryFailed = orvo::NewError("queue. delivery failed");
const orvo::Error ErrQueueDuplicate = orvo::NewError("queue. discard duplicate message");
const orvo::Error ErrQueueQuotaExceeded =
    orvo::NewError("queue. deliver failed due to quota exceeded");
const orvo::Error ErrQueueRejectedByRule = orvo::NewError("queue. deliver rejected by rule");
const orvo::Error ErrQueueRetryTimeNotReached = orvo::NewError("queue. retry time not reached");
const orvo::Error ErrQueueSendmailFailed = orvo::NewError("queue. send mail failed");
const orvo::Error ErrQueueSendmailPermanentError =
    orvo::NewError("queue. send mail permanent error");

namespace {

notify::notification NotificationOf(const Notice& n) {
  return notify::notification{n.ID, n.Sender, n.Rcpt, n.Meta};
}

// The most rows one run claims (MaxQueueItems of the queue settings); 0
// when the settings name none.
std::size_t BatchLimit() {
  auto params = S.get()->System.SmtpQueue.GetQueue();
  if (!params) return 0;
  auto json = params->ToJson();
  const auto* max = json.is_object() ? json.as_object().if_contains("MaxQueueItems") : nullptr;
  if (!max || !max->is_int64() || max->as_int64() <= 0) return 0;
  return static_cast<std::size_t>(max->as_int64());
}

}  // namespace

Options DefaultOptions() {
  Options o;
  o.RetryThreshold = [](const Context& ctx, const Notice& n, const std::string& lastError) {
    return NotificationOf(n).DeliveryRetryThreshold(ctx, lastError);
  };
  o.RetryExceeded = [](const Context& ctx, const Notice& n, const std::string& lastError) {
    return NotificationOf(n).DeliveryRetryExceeded(ctx, lastError);
  };
  o.MboxFull = [](const Context& ctx, const Notice& n) {
    return NotificationOf(n).DeliveryMboxFull(ctx);
  };
  o.QuotaThreshold = [](const Context& ctx, const Notice& n, std::int64_t percent) {
    return NotificationOf(n).DeliveryYourMboxQuotaThreshold(ctx, percent);
  };
  o.Sessions = std::make_shared<SessionCache>();
  o.Remote = [sessions = o.Sessions](const Context& ctx, types::DeliveryItem& item,
                                     const std::optional<types::SmartHost>& sh) {
    return smtpSendMsg(
        ctx, item, sh,
        [](const Context& c, const Notice& n, const std::string& srv, const std::string& msg) {
          return NotificationOf(n).DeliveryRemoteSrvFail(c, srv, msg);
        },
        sessions.get());
  };
  return o;
}

orvo::Error OpenQueue(const Context& ctx) {
  smtpqueue::Queue.store(nullptr);
  if (!plugins::settingsdb::Settings.load()) return {};
  auto params = S.get()->System.SmtpQueue.GetQueue();
  if (!params) return {};
  auto json = params->ToJson();
  const auto* name = json.is_object() ? json.as_object().if_contains("PluginName") : nullptr;
  if (!name || !name->is_string() || name->as_string().empty()) return {};
  auto plugin = smtpqueue::GetPlugin(ctx, std::string(name->as_string()));
  if (!plugin) return trace::Trace(plugin.error());
  if (auto err = (*plugin)->Open(ctx)) {
    if (auto cerr = (*plugin)->Close(ctx)) journal::Debug(trace::Trace(cerr));
    return trace::Trace(err);
  }
  smtpqueue::Queue.store(*plugin);
  return {};
}

Engine::Engine() : Engine(DefaultOptions()) {}

Engine::Engine(Options opts) : opts_(std::make_shared<const Options>(std::move(opts))) {}

Engine::~Engine() { tasks_.Wait(); }

orvo::Error Engine::Load(const Context& ctx) {
  if (auto err = OpenQueue(ctx)) return trace::Trace(err);
  if (!smtpqueue::Queue.load()) return {};
  active_.store(true);
  tasks_.Go([this, ctx] { loop(ctx); });
  return {};
}

void Engine::WaitExit() { tasks_.Wait(); }

void Engine::loop(const Context& ctx) {
  // The run token: a run task holds it from its start to its end; a tick
  // that finds it taken starts nothing.
  std::atomic<bool> running{false};
  // Rows were queued here while a run held the token: that run goes round
  // once more before it gives the token back, so they need not wait for a
  // tick.
  std::atomic<bool> again{false};
  auto& queued = message::Queued();
  common::TaskGroup runs;
  auto next = common::Clock::now() + opts_->Tick;
  for (;;) {
    bool woken = queued.WaitReady(ctx, next);
    if (ctx.Done()) break;
    if (woken) {
      std::ignore = queued.TryRecv();
    } else {
      auto now = common::Clock::now();
      while (next <= now) next += opts_->Tick;
      ticks_.fetch_add(1);
    }
    bool idle = false;
    if (!running.compare_exchange_strong(idle, true)) {
      if (woken) {
        again.store(true);
        // The run may have given the token back before it saw the mark.
        if (!running.load()) std::ignore = queued.TrySend(0);
      }
      continue;
    }
    runs.Go([this, &running, &again, &queued, ctx, opts = opts_] {
      do {
        again.store(false);
        runs_.fetch_add(1);
        // A limit of 0, or one that would end every run at its start, is
        // the default of 15 minutes.
        std::int64_t minutes = S->Queue.JobTtlMinutes.Get();
        if (minutes <= 0) minutes = 15;
        auto [runCtx, cancel] = common::WithTimeout(ctx, std::chrono::minutes(minutes));
        RunReport report;
        if (auto err = ProcessQueue(runCtx, *opts, &report)) journal::Debug(trace::Trace(err));
        cancel();
        // A full batch most likely left due rows behind: the next run starts
        // now rather than at the tick, so a backlog drains as fast as it is
        // delivered. A run that settled none of its rows waits for the tick,
        // so rows that stay due without an outcome are not taken again and
        // again.
        std::size_t limit = BatchLimit();
        if (limit > 0 && report.Taken >= limit && report.Settled > 0) again.store(true);
      } while (again.load() && !ctx.Done());
      running.store(false);
      if (again.load()) std::ignore = queued.TrySend(0);
    });
  }
  // The pass has ended: the active run is waited for.
  runs.Wait();
  // No session to another server stays open beyond the pass.
  if (opts_->Sessions) opts_->Sessions->CloseAll();
  active_.store(false);
  journal::SystemInfo("Queue stopped");
}

}  // namespace orvo::engines::mail::queue
