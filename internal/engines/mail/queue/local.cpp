// Local delivery: over LMTP when the settings say so, otherwise through the
// mailbox layer with its quota checks.
#include <fmt/format.h>

#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/journal/journal.h"
#include "internal/common/lmtp/lmtp.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/mail/extensions/rules/rules/rules.h"
#include "internal/engines/mail/mbox/mbox.h"
#include "internal/engines/mail/queue/queue.h"
#include "internal/settings_v2/mailutil.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::queue {

namespace trace = common::trace;
namespace journal = common::journal;
namespace rules = extensions::rules::rules;
using settings_v2::S;

namespace {

void Info(const types::DeliveryItem& item, const std::string& text) {
  journal::QueueMessageInfo(item.MID, text);
}

Notice NoticeOf(const types::DeliveryItem& item) {
  return Notice{item.MID, item.Sender, item.Rcpt, item.Meta};
}

orvo::Error OverLmtp(const Context& ctx, const types::DeliveryItem& item, const Options& opts) {
  auto err =
      common::lmtp::Deliver(ctx, S->LMTP.Host.Get(), S->LMTP.Port.Get(), S->Srv.ServerName.Get(),
                            item.Sender, item.Rcpt, item.Body, opts.Lmtp);
  if (err) {
    journal::Debug(trace::Trace(err));
    Info(item, fmt::format("=> {} local deliver FAIL", item.Rcpt));
    return ErrQueueDeliveryFailed;
  }
  Info(item, fmt::format("=> {} local deliver OK", item.Rcpt));
  return {};
}

}  // namespace

orvo::Error DeliverMsg(const Context& parent, types::DeliveryItem& item,
                       const std::string& owner, const Options& opts) {
  if (!item.Meta) item.Meta = std::make_shared<types::MessageMeta>();
  // Mail to the calendar sender address carries answers to invitations: the
  // mailbox layer files them in the calendars, and the address has no
  // mailbox of the directory to hold, count or sort mail.
  auto toCalendars = settings_v2::IsCalendarSender(item.Rcpt);
  if (!toCalendars) return trace::Trace(toCalendars.error());
  // A mailbox's statements name its own tables: its deliveries go to the
  // connection that has them prepared already, planned once (each finds its
  // rows by keys), rather than parsed and planned anew at every message on
  // whichever connection is free.
  const Context ctx =
      *toCalendars ? parent : common::dbi::pgpool::WithAffinity(parent, owner, true);
  if (S->LMTP.Delivery.Get() && !*toCalendars) return OverLmtp(ctx, item, opts);

  auto opened = mbox::NewMBox(ctx, owner);
  if (!opened) return trace::Trace(opened.error());
  auto m = *opened;
  struct Closer {
    const Context& ctx;
    std::shared_ptr<mbox::MBox> m;
    ~Closer() {
      if (auto err = m->Close(ctx)) journal::Debug(trace::Trace(err));
    }
  } closer{ctx, m};

  if (!*toCalendars) {
    auto quota = m->QuotaStatus(ctx);
    if (!quota) return trace::Trace(quota.error());
    if (quota->Level.Reached) {
      Info(item, "** local deliver WARN. Destination malibox quota threshold reached.");
      if (opts.QuotaThreshold) {
        if (auto err = opts.QuotaThreshold(ctx, NoticeOf(item), quota->Level.Percent))
          journal::Debug(trace::Trace(err));
      }
    }
    if (quota->Exceeded) {
      Info(item, fmt::format("=> {} local deliver FAIL. Quota exceeded.", item.Rcpt));
      if (opts.MboxFull) {
        if (auto err = opts.MboxFull(ctx, NoticeOf(item))) journal::Debug(trace::Trace(err));
      }
      return ErrQueueQuotaExceeded;
    }
  }

  // Automatic replies and calendar mail are filed as they are; the rest
  // as the domain's and then the mailbox's incoming rules decide.
  types::DeliveryState state = types::NewDeliveryState();
  if (!item.Meta->IsCalendarSender && !item.Meta->IsReply && !*toCalendars) {
    auto at = item.Rcpt.rfind('@');
    std::string domain = at == std::string::npos ? std::string() : item.Rcpt.substr(at + 1);
    auto global = rules::GlobalRulesProcess(ctx, domain, item);
    if (!global) return trace::Trace(global.error());
    auto own = rules::Process(ctx, *m, item, *global);
    if (!own) return trace::Trace(own.error());
    state = *own;
  }

  if (auto err = m->Deliver(ctx, item, state)) {
    journal::Debug(trace::Trace(err));
    Info(item, fmt::format("=> {} local deliver FAIL", item.Rcpt));
    return ErrQueueDeliveryFailed;
  }
  if (state.Store) {
    Info(item, item.Meta->IsCalendarSender || *toCalendars
                   ? fmt::format("=> {} receive calendar event reply OK", item.Rcpt)
                   : fmt::format("=> {} local deliver OK", item.Rcpt));
    return {};
  }
  if (state.Redirected) {
    Info(item, fmt::format("=> {} message redirected by rule", item.Rcpt));
    return {};
  }
  Info(item, fmt::format("=> {} message rejected by rule", item.Rcpt));
  return ErrQueueRejectedByRule;
}

}  // namespace orvo::engines::mail::queue
