// DATA: the end of an inbound transaction, where a received message enters
// the system: address rules, sender checks, the text, the milter, the
// outgoing rules of a local sender, the queue.
#include <fmt/format.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "internal/common/helpers/sets/sets.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/tools/tools.h"
#include "internal/engines/mail/extensions/rules/address_rules/address_rules.h"
#include "internal/engines/mail/extensions/rules/outgoing_rules/outgoing_rules.h"
#include "internal/engines/mail/queue/message/message.h"
#include "internal/engines/mail/smtp/session/session.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/smtpqueue/plugin.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::smtp::session {

namespace trace = common::trace;
namespace journal = common::journal;
namespace util = common::util;
namespace address_rules = extensions::rules::address_rules;
namespace outgoing_rules = extensions::rules::outgoing_rules;
namespace message = queue::message;
using settings_v2::S;

namespace {

constexpr std::string_view kTempError = "421 Temporary error. Try again later";
constexpr std::string_view kUnavailable = "451 Service is currently unavailable. Please try again later";

// The administrator must learn of a rule that breaks every DATA of the
// server, but not once per message.
void WarnAddressRules(const orvo::Error& err) {
  using Clock = std::chrono::steady_clock;
  static std::atomic<int64_t> last{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          Clock::now().time_since_epoch()).count();
  int64_t prev = last.load();
  if (prev != 0 && now - prev < 60) return;
  if (!last.compare_exchange_strong(prev, now)) return;
  journal::ServiceWarning(
      fmt::format("address rules failed, every message is refused for now: {}",
                  trace::UnTrace(err).Text()),
      "SMTP");
}

constexpr std::string_view kNoMemory = "452 Insufficient system storage";

// The message text that all sessions hold while they receive it, against
// the budget of SMTP.DataMemoryLimit.
std::atomic<int64_t> textHeld{0};

constexpr int64_t kDefaultDataMemoryMiB = 256;
// The budget is taken in steps of this, so that sessions rarely meet at the
// counter; one step is more than the longest line.
constexpr int64_t kMemoryStep = 64 * 1024;
// After a message this large the process gives the freed memory back to
// the system: the allocator would keep it for the next burst otherwise.
constexpr int64_t kTrimAfter = 4 * 1048576;
// Buffers above this size get memory of their own from the system, which
// goes back to it when they are freed. By default the allocator raises this
// bound after each large free, up to 32 MiB, and keeps texts of that size
// in the free space of its arenas, where no trim reaches all of it.
constexpr int kOwnMemoryAbove = 1048576;

int64_t DataMemoryLimit() {
  int64_t mib = S->SMTP.DataMemoryLimit.Get();
  return (mib > 0 ? mib : kDefaultDataMemoryMiB) * 1048576;
}

// What one DATA holds of the budget; it goes back when the command ends.
class HeldText {
 public:
  HeldText() : limit_(DataMemoryLimit()) {
    static const bool once = mallopt(M_MMAP_THRESHOLD, kOwnMemoryAbove) != 0;
    std::ignore = once;
  }
  HeldText(const HeldText&) = delete;
  HeldText& operator=(const HeldText&) = delete;
  ~HeldText() { Release(); }
  // Room for n more bytes; false when the budget has none left. The first
  // call takes a step even for none, so that a DATA starts only with room
  // for a small message.
  bool Grow(int64_t n) {
    if (used_ + n > taken_ || taken_ == 0) {
      const int64_t need = used_ + n - taken_;
      const int64_t more = (need <= 0 ? 1 : (need + kMemoryStep - 1) / kMemoryStep) * kMemoryStep;
      int64_t cur = textHeld.load();
      do {
        if (cur + more > limit_) return false;
      } while (!textHeld.compare_exchange_weak(cur, cur + more));
      taken_ += more;
      peak_ = std::max(peak_, taken_);
    }
    used_ += n;
    return true;
  }
  // Gives back what is held; the text itself must be freed already.
  void Release() {
    if (taken_ > 0) textHeld.fetch_sub(taken_);
    taken_ = used_ = 0;
    if (std::exchange(peak_, 0) >= kTrimAfter) malloc_trim(0);
  }

 private:
  int64_t limit_;
  int64_t taken_ = 0, used_ = 0, peak_ = 0;
};

std::string DnsblText(const std::vector<common::util::mailnet::DNSBLListItem>& hits) {
  std::vector<std::string> parts;
  for (const auto& h : hits)
    parts.push_back(fmt::format("('list': {}, description: {})", h.ListedAt, h.Reason));
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace

int64_t TextHeld() { return textHeld.load(); }

orvo::Result<std::shared_ptr<Session::OutgoingDecision>> Session::outgoing(
    const Context& ctx, const std::string& domain, types::QueueMessage& msg,
    const std::string& releasedSender) {
  auto storage = plugins::mailstorage::GetPlugin<plugins::mailstorage::Mailboxes>(domain);
  if (!storage) return trace::Failure(storage);
  if (auto err = (*storage)->PrepareInbox(ctx, domain, Sender)) return trace::Failure(err);
  auto r = outgoing_rules::GlobalRulesProcess(ctx, Sid, domain, msg, releasedSender);
  if (!r) return trace::Failure(r);
  auto d = std::make_shared<OutgoingDecision>();
  d->discard = r->discard;
  d->response = r->response;
  d->smartHost = r->smartHost;
  d->moderatedMsgSender = r->moderatedMsgSender;
  return d;
}

orvo::Error Session::cmdData(const Context& ctx, const std::string&) {
  // 1. Sequence.
  if (HeloHost.empty() || !senderGot || Recipients.empty()) {
    Send("503 Bad command sequence");
    return ErrContinue;
  }

  // The text is held in memory until it is queued: while other sessions
  // hold the whole budget, a new message must wait for a later attempt.
  HeldText held;
  if (!held.Grow(0)) {
    journal::SMTPSessionInfo(
        Sid, fmt::format("Memory for message data exhausted. IP({}) HELO({}) FROM({})", SenderIP,
                         HeloHost, Sender));
    Send(kNoMemory);
    return ErrQuit;
  }

  // 2. Address rules.
  {
    common::helpers::sets::Set<std::string> rcpts;
    for (const auto& r : Recipients) rcpts.Add(r);
    if (auto err = address_rules::GlobalRulesProcess(ctx, Sender, rcpts)) {
      journal::Debug(trace::Trace(err));
      WarnAddressRules(err);
      Send(kUnavailable);
      return trace::Trace(err);
    }
    auto list = rcpts.Get();
    Recipients = std::set<std::string>(list.begin(), list.end());
  }

  // 3. Sender checks.
  auto outcome = DataSender(ctx);
  if (!trace::Is(outcome, ErrValidateOK)) {
    auto info = [&](const std::string& line) { journal::SMTPSessionInfo(Sid, line); };
    if (trace::Is(outcome, ErrValidateEmptyEmail)) {
      Send("510 Empty sender address not allowed");
      info(fmt::format("Empty sender address not allowed. IP({}) HELO({}) FROM({})", SenderIP,
                       HeloHost, Sender));
    } else if (trace::Is(outcome, ErrValidateEmailInvalid)) {
      Send("510 Bad sender address");
    } else if (trace::Is(outcome, ErrValidateIPDnsBlacklisted)) {
      const std::string list = DnsblText(DnsBlacklisted);
      Send(fmt::format("550 Your IP listed in DNSBL: [{}]", list));
      info(fmt::format("Sender IP({}) listed in DNSBL: [{}]", SenderIP, list));
    } else if (trace::Is(outcome, ErrValidateGreylisted)) {
      Send(kTempError);
    } else if (trace::Is(outcome, ErrValidateBlacklisted)) {
      Send("521 Server does not accept mail");
    } else if (trace::Is(outcome, ErrValidateEmailNotOwnedByUser)) {
      const std::string id = GetAuthId();
      Send(fmt::format("550 You ({}) can't send from {}", id, Sender));
      info(fmt::format(
          "An attempt to send from email ({}) not ownded by user ({}). IP({}) HELO({})", Sender,
          id, SenderIP, HeloHost));
    } else if (trace::Is(outcome, ErrValidateAuthRequired)) {
      Send("550 Authentication required");
      info(fmt::format("An attempt to send from email ({}) without authentication. IP({}) HELO({})",
                       Sender, SenderIP, HeloHost));
    } else if (trace::Is(outcome, ErrValidateSpfFailed)) {
      Send("550 SPF failed");
    } else if (trace::Is(outcome, ErrValidateSpfTempError)) {
      Send(fmt::format("451 4.7.24 SPF temperror for {}, try again later",
                       util::tools::SplitEmail(Sender).Domain));
    } else {
      journal::Debug(trace::Trace(outcome));
      Send(kTempError);
    }
    return ErrQuit;
  }

  // 4. The text.
  Send("354 Enter mail, end with \".\" on a line by itself");
  std::vector<std::string> toList(Recipients.begin(), Recipients.end());
  const std::string to = fmt::format("{}", fmt::join(toList, ", "));
  const int64_t limit = S->Srv.MsgSizeLimit.Get() * 1048576;
  auto payload = std::make_shared<types::Payload>();
  int64_t total = 0;
  const auto who = [&] {
    return fmt::format("IP({}) HELO({}) FROM({}) TO({})", SenderIP, HeloHost, Sender, to);
  };

  // 5. Line by line. Only CR LF "." CR LF ends the text: a client or a
  // relay before it that takes a bare line feed for a line end would see
  // the text end somewhere else, and what follows there would run here as
  // commands of the session (another sender's message). A text with a bare
  // line feed, one over the size limit, or one the memory budget cannot
  // hold is read to its end and dropped, so that the client reads the
  // refusal as the answer to its text.
  enum class Refusal { none, bareLF, size, memory };
  Refusal refused = Refusal::none;
  auto refuse = [&](Refusal why, std::string_view logged) {
    refused = why;
    journal::SMTPSessionInfo(Sid, fmt::format("{}. {}", logged, who()));
    payload = std::make_shared<types::Payload>();
    held.Release();
  };
  bool afterCRLF = true;  // the line before ended in CR LF
  for (;;) {
    auto read = reader_->ReadLine();
    if (!read) {
      const orvo::Error& err = read.error();
      if (trace::Is(err, ErrTimeout)) {
        Send("421 Error: timeout exceeded");
      } else if (trace::Is(err, common::rawmessage::ErrEOF)) {
        journal::SMTPSessionWarn(Sid, "Connection closed while receiving message data");
      } else {
        journal::Debug(trace::Trace(err));
        journal::SMTPSessionWarn(Sid, "Unexpected error while receiving message data");
      }
      return ErrQuit;
    }
    if (read->tooLong) {
      journal::SMTPSessionInfo(Sid, fmt::format("Abnormally large amount of data. {}", who()));
      Send("500 line too big");
      return ErrQuit;
    }
    std::string_view line = read->bytes;
    if (line == "." && read->crs == 1 && afterCRLF) break;
    afterCRLF = read->crs > 0;
    if (read->crs == 0 && refused == Refusal::none)
      refuse(Refusal::bareLF, "Bare LF in message data");
    if (refused != Refusal::none) continue;
    if (!line.empty() && line.front() == '.') line.remove_prefix(1);
    std::string withEnd(line);
    // A carriage return before the CR LF is a byte of the line.
    withEnd.append(read->crs - 1, '\r');
    withEnd += "\r\n";
    total += static_cast<int64_t>(withEnd.size());
    if (total > limit) {
      refuse(Refusal::size, "Message size limit exceeded");
      continue;
    }
    if (!held.Grow(static_cast<int64_t>(withEnd.size()))) {
      refuse(Refusal::memory, "Memory for message data exhausted");
      continue;
    }
    if (auto err = payload->WriteLine(withEnd)) {
      journal::SMTPSessionWarn(Sid, "Unexpected error while write message data");
      journal::Debug(trace::Trace(err));
      return ErrQuit;
    }
  }
  switch (refused) {
    case Refusal::none:
      break;
    case Refusal::bareLF:
      Send("550 Error: bare <LF> received");
      return ErrQuit;
    case Refusal::size:
      Send("552 Message size limit exceeded.");
      return ErrQuit;
    case Refusal::memory:
      Send(kNoMemory);
      return ErrQuit;
  }

  // 6. Milter.
  {
    orvo::Error scanOutcome;
    auto kept = Data(ctx, *payload, &scanOutcome);
    if (!kept) {
      journal::Debug(trace::Trace(kept.error()));
      Send(kTempError);
      return ErrQuit;
    }
    if (trace::Is(scanOutcome, ErrValidateMilterTempFail)) {
      // A milter that cannot judge the message now: the client retries.
      journal::SMTPSessionInfo(Sid, fmt::format("Antivirus/antispam tempfail message: {}", who()));
      Send(kUnavailable);
      return ErrQuit;
    }
    if (trace::Is(scanOutcome, ErrValidateMilterScanDiscard)) {
      journal::SMTPSessionInfo(Sid, fmt::format("Antivirus/antispam discard message: {}", who()));
      Send("554 Can't accept message.");
      return ErrQuit;
    }
    Recipients = std::move(*kept);
  }

  // 7. The queue message.
  std::vector<std::string> listedAt;
  for (const auto& h : DnsBlacklisted) listedAt.push_back(h.ListedAt);
  common::helpers::sets::Set<std::string> rcptSet;
  for (const auto& r : Recipients) rcptSet.Add(r);
  auto made = message::NewMessage(payload, SenderIP, HeloHost, Sender, TLS, rcptSet, listedAt);
  if (!made) {
    Send(kTempError);
    return trace::Trace(made.error());
  }
  std::shared_ptr<types::QueueMessage> msg = *made;
  msg->Auth = Authenticated;
  msg->Meta->OriginalRecipients =
      std::vector<std::string>(OriginalRecipients.begin(), OriginalRecipients.end());
  const std::string withId = fmt::format("{}. {}", kUnavailable, msg->ID);

  // 8. A held message this one releases.
  auto release = outgoing_rules::TryGetModeratedMsgSender(ctx, payload->GetHeader(), Sender);
  if (!release) return trace::Trace(release.error());

  // 9-11. A local sender's message passes the outgoing rules of its domain.
  const std::string domain = util::tools::SplitEmail(Sender).Domain;
  const bool localSender = plugins::mailstorage::DomainIsLocal(domain);
  std::shared_ptr<OutgoingDecision> decision;
  if (localSender) {
    auto d = outgoing(ctx, domain, *msg, release->sender);
    if (!d) {
      journal::Debug(trace::Trace(d.error()));
      Send(withId);
      return trace::Trace(d.error());
    }
    decision = *d;
    msg->Meta->SmartHost = decision->smartHost;
    msg->Meta->ModeratedMsgSender = decision->moderatedMsgSender;
    if (decision->response) {
      if (auto err = message::AddToQueue(ctx, *decision->response)) {
        journal::Debug(trace::Trace(err));
        journal::SMTPSessionInfo(
            Sid, fmt::format("Add response message to queue failed with error: {}. {}",
                             trace::UnTrace(err).Text(), who()));
        Send(withId);
        return ErrQuit;
      }
    }
  }
  const auto msgRcpts = fmt::format("{}", fmt::join(msg->Recipients, ", "));
  if (decision && decision->discard) {
    journal::SMTPSessionInfo(
        Sid, fmt::format(
                 "Message discarded by outgoing rules. Message ID: {}, From: {}, Helo: {}, IP: {}, "
                 "To: {}",
                 msg->ID, Sender, HeloHost, SenderIP, msgRcpts));
    Send(fmt::format("250 Mail queued with id: {}", msg->ID));
  } else {
    // 12. The queue.
    if (auto err = message::AddToQueue(ctx, *msg)) {
      journal::Debug(trace::Trace(err));
      journal::SMTPSessionInfo(Sid, fmt::format("Add message to queue failed with error: {}. {}",
                                                trace::UnTrace(err).Text(), who()));
      Send(withId);
      return ErrQuit;
    }
    // The message is stored: the client must hear so whatever follows, or
    // it would send it again.
    Send(fmt::format("250 Mail queued with id: {}", msg->ID));
    if (release->number != 0) {
      auto q = plugins::smtpqueue::Queue.load();
      if (auto err = q ? q->DeleteModeratedMsg(ctx, release->number) : message::ErrNoQueue)
        journal::Debug(trace::Trace(err));
    }
    std::vector<std::string> shown;
    for (const auto& r : msg->Recipients) {
      auto it = recipient2alias.find(r);
      shown.push_back(it == recipient2alias.end() ? r : fmt::format("{} ({})", r, it->second));
    }
    journal::SMTPSessionInfo(
        Sid, fmt::format("Message queued. Message ID: {}, From: {}, Helo: {}, IP: {}, To: {}",
                         msg->ID, Sender, HeloHost, SenderIP, fmt::join(shown, ", ")));
    if (localSender) {
      int64_t internal = 0, external = 0;
      for (const auto& r : msg->Recipients)
        (plugins::mailstorage::DomainIsLocal(util::tools::SplitEmail(r).Domain) ? internal
                                                                                 : external)++;
      auto counters = plugins::mailstorage::GetPlugin<plugins::mailstorage::Counters>(domain);
      orvo::Error err = counters ? (*counters)->IncDailySentMsgCount(ctx, domain, Sender, internal,
                                                                     external)
                                 : trace::Trace(counters.error());
      if (err) journal::Debug(trace::Trace(err));
    }
  }

  // 13. Ready for the next transaction.
  resetTransaction();
  return ErrContinue;
}

}  // namespace orvo::engines::mail::smtp::session
