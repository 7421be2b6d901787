// One queue run: the claimed rows worked by at most ConcurrentJobs workers,
// the claims of the rows still being worked kept fresh, and each outcome
// applied to its row.
#include <atomic>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/common/channel.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/mail/queue/queue.h"
#include "internal/plugins/smtpqueue/plugin.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::queue {

namespace trace = common::trace;
namespace journal = common::journal;
namespace smtpqueue = plugins::smtpqueue;
using settings_v2::S;

namespace {

// How long the bookkeeping of a row that has been worked may take. It does
// not end with the run: a delivery that was made must be recorded even when
// the run's time is up or the pass is ending, or the row would be delivered
// again.
constexpr auto kOutcomeTimeout = std::chrono::seconds(30);

const orvo::Error ErrNoQueue = orvo::NewError("no smtp queue is open");

Notice NoticeOf(const types::QueueItem& item) {
  return Notice{item.MessageId, item.SenderEmail, item.RcptEmail,
                item.Meta ? item.Meta : std::make_shared<types::MessageMeta>()};
}

// The state one run shares between its workers.
struct Run {
  Run(const Context& c, const Options& o, smtpqueue::PluginPtr queue, std::vector<std::int64_t> r,
      std::int64_t jobs)
      : ctx(c), opts(o), q(std::move(queue)), retries(std::move(r)), slots(jobs) {}

  const Context& ctx;
  const Options& opts;
  smtpqueue::PluginPtr q;
  const std::vector<std::int64_t> retries;
  // The semaphore: a worker holds one element from its start to its end.
  common::Channel<char> slots;

  std::mutex mu;
  std::set<std::string> announced;  // queue message identifiers
  std::set<std::string> held;       // rows claimed and not yet let go

  void letGo(const std::string& qId) {
    std::lock_guard lk(mu);
    held.erase(qId);
  }
  std::vector<std::string> stillHeld() {
    std::lock_guard lk(mu);
    return {held.begin(), held.end()};
  }
  bool announce(const std::string& mid) {
    std::lock_guard lk(mu);
    return announced.insert(mid).second;
  }

  // Rows whose outcome was written.
  std::atomic<std::size_t> settled{0};

  void worker(const types::QueueItem& item);
  void retry(const Context& octx, const types::QueueItem& item, const orvo::Error& err);
};

void Run::worker(const types::QueueItem& item) {
  if (ctx.Done()) return;
  const std::string& mid = item.MessageId;
  if (item.RetryCount == 0 && announce(mid))
    journal::QueueMessageInfo(mid, fmt::format("<= {} from [{}] HELO={} ESMTP{}", item.SenderEmail,
                                               item.Ip, item.Helo, item.Tls ? " with TLS" : ""));
  auto [err, key] = ProcessMsg(ctx, item, retries, opts);

  bool final = !err || trace::Is(err, ErrQueueRejectedByRule) ||
               trace::Is(err, ErrQueueSendmailPermanentError) ||
               trace::Is(err, ErrQueueQuotaExceeded);
  // A delivery cut short by the run's end (its time limit or the end of the
  // pass) is no failed attempt: the row stays as it was.
  if (trace::Is(err, common::ErrDeadlineExceeded) || (!final && ctx.Done())) {
    if (!ctx.Done() || trace::Is(ctx.Err(), common::ErrDeadlineExceeded))
      journal::Debug(trace::Error("queue processing deadline reached"));
    return;
  }
  auto [octx, cancel] = common::WithTimeout(Context::Background(), kOutcomeTimeout);
  struct End {
    common::CancelFunc c;
    ~End() { c(); }
  } end{cancel};

  if (final) {
    if (err)
      journal::Debug(fmt::format("failed to process message. sender: {}, rcpt: {}, error: {}",
                                 item.SenderEmail, item.RcptEmail, err.Text()));
    if (auto e = key.empty() ? q->DeleteQueueItem(octx, item.QId)
                             : q->DeleteDeliveredItem(octx, item.QId, key, item.RcptEmail))
      journal::Debug(trace::Trace(e));
    else
      ++settled;
    return;
  }
  if (trace::Is(err, ErrQueueDuplicate)) {
    if (auto e = q->DeleteQueueItem(octx, item.QId)) {
      journal::Debug(trace::Trace(e));
      return;
    }
    ++settled;
    journal::QueueMessageInfo(
        mid, fmt::format("** => {} Discard message duplicate (possibly redirect loop). Header "
                         "message id: {}",
                         item.RcptEmail, key));
    return;
  }
  if (trace::Is(err, ErrQueueRetryTimeNotReached)) return;
  retry(octx, item, err);
  if (trace::IsTracedError(err))
    journal::Debug(fmt::format("failed to process message. sender: {}, rcpt: {}, error: {}",
                               item.SenderEmail, item.RcptEmail, err.Text()));
}

void Run::retry(const Context& octx, const types::QueueItem& item, const orvo::Error& err) {
  std::int64_t n = item.RetryCount + 1;
  std::string lastError = trace::UnTrace(err).Text();
  Notice notice = NoticeOf(item);
  if (n == S->Reports.RetryBeforeNotify.Get() + 1 && opts.RetryThreshold) {
    if (auto e = opts.RetryThreshold(octx, notice, lastError)) journal::Debug(trace::Trace(e));
  }
  if (n > static_cast<std::int64_t>(retries.size())) {
    if (opts.RetryExceeded) {
      if (auto e = opts.RetryExceeded(octx, notice, lastError)) journal::Debug(trace::Trace(e));
    }
    if (auto e = q->DeleteQueueItem(octx, item.QId)) {
      journal::Debug(trace::Trace(e));
      return;
    }
    ++settled;
    journal::QueueMessageInfo(
        item.MessageId,
        fmt::format("** => {} Discard message due to retry limit exceeded.", item.RcptEmail));
    return;
  }
  if (auto e =
          q->UpdateQueueRetry(octx, item.QId, n, static_cast<std::int64_t>(std::time(nullptr))))
    journal::Debug(trace::Trace(e));
  else
    ++settled;
}

// The time between two renewals of a run's claims: well inside the age at
// which any node's run releases a claim.
common::Clock::duration RenewEvery() {
  std::int64_t timeout = S->Queue.SendMessages.TimeoutSec.Get();
  if (timeout <= 0) timeout = 120;
  auto every = std::chrono::milliseconds(timeout * 1000 / 4);
  return std::max<common::Clock::duration>(every, std::chrono::milliseconds(250));
}

}  // namespace

orvo::Error ProcessQueue(const Context& ctx, const Options& opts, RunReport* report) {
  auto q = smtpqueue::Queue.load();
  if (!q) return trace::Trace(ErrNoQueue);
  // Whatever happens, stale claims of every node are released at the end.
  struct Finish {
    smtpqueue::PluginPtr q;
    ~Finish() {
      auto [c, cancel] = common::WithTimeout(Context::Background(), kOutcomeTimeout);
      std::ignore = q->FinishProcess(c);
      cancel();
    }
  } finish{q};

  auto items = q->GetQueueItems(ctx);
  if (!items) return trace::Trace(items.error());
  if (items->empty()) return {};
  if (report) report->Taken = items->size();

  std::int64_t jobs = S->Queue.ConcurrentJobs.Get();
  // 0 is the default of four workers; a negative count is read the same way
  // rather than as no workers at all.
  if (jobs <= 0) jobs = 4;
  Run run(ctx, opts, q, S->Queue.RetryStrategy.Get(), static_cast<std::size_t>(jobs));
  for (const auto& it : *items) run.held.insert(it.QId);

  // While workers run, the claims of the rows not yet let go are renewed, so
  // that no run of any node takes a row this run is still working on
  // however long a delivery takes; a node that dies stops renewing, and its
  // claims age out.
  auto [renewCtx, stopRenew] = common::WithCancel(Context::Background());
  std::jthread renewer([&run, q, renewCtx = renewCtx, every = RenewEvery()] {
    while (!renewCtx.WaitFor(every)) {
      auto ids = run.stillHeld();
      if (ids.empty()) continue;
      auto [c, cancel] = common::WithTimeout(renewCtx, every);
      if (auto err = q->RenewClaims(c, ids)) journal::Debug(trace::Trace(err));
      cancel();
    }
  });

  {
    common::TaskGroup workers;
    std::size_t started = 0;
    for (const auto& item : *items) {
      if (ctx.Done() || !run.slots.Send(0, ctx)) break;
      ++started;
      workers.Go([&run, &item] {
        struct Done {
          Run& run;
          const std::string& qId;
          ~Done() {
            run.letGo(qId);
            std::ignore = run.slots.Recv();
          }
        } done{run, item.QId};
        run.worker(item);
      });
    }
    // Rows never started stay claimed until their claim ages out.
    for (std::size_t i = started; i < items->size(); ++i) run.letGo((*items)[i].QId);
    workers.Wait();
  }
  stopRenew();
  renewer.join();
  if (report) report->Settled = run.settled.load();
  return {};
}

}  // namespace orvo::engines::mail::queue
