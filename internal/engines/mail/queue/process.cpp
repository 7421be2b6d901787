// Processing one claimed row: is it due, was it delivered before, the header
// as the recipient gets it, and the road to the recipient.
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "internal/common/journal/journal.h"
#include "internal/common/mimemessage/header.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/rfc5322.h"
#include "internal/common/util/text.h"
#include "internal/engines/mail/extensions/rules/outgoing_rules/outgoing_rules.h"
#include "internal/engines/mail/queue/queue.h"
#include "internal/migration/migration.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/smtpqueue/plugin.h"
#include "internal/plugins/userdb/fanout.h"
#include "internal/settings_v2/mailutil.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::queue {

namespace trace = common::trace;
namespace journal = common::journal;
namespace mimemessage = common::mimemessage;
namespace smtpqueue = plugins::smtpqueue;
namespace outgoing_rules = extensions::rules::outgoing_rules;
using settings_v2::S;

namespace {

// The duplicate key of a Message-ID value: lower-cased, without the
// brackets around it.
std::string DuplicateKey(const std::string& value) {
  std::string key = common::util::ToLower(value);
  constexpr std::string_view brackets = "<>()[]{}";
  auto b = key.find_first_not_of(brackets);
  if (b == std::string::npos) return {};
  return key.substr(b, key.find_last_not_of(brackets) - b + 1);
}

}  // namespace

Prepared PrepareHeader(const std::string& message, const std::string& mid,
                       const std::string& moderatedMsgSender) {
  Prepared p;
  auto [header, end] = mimemessage::GetHeaderBytesAndEndPtr(message);
  if (end == 0 && message.find("\r\n\r\n") == std::string::npos && !message.empty() &&
      !message.starts_with("\r\n")) {
    // A message without the empty line that ends a header is all header:
    // the fields added below must not land in front of it as a body.
    std::string_view h = message;
    while (h.ends_with("\r\n")) h.remove_suffix(2);
    header = std::string(h);
    p.Rest = "\r\n\r\n";
  } else {
    p.Rest = message.substr(end);
  }
  auto ids = mimemessage::GetKeyFromHeader(header, "Message-ID");
  p.HasMessageID = !ids.empty();
  p.Key = p.HasMessageID ? DuplicateKey(ids.front()) : mid;
  header = outgoing_rules::TransformModeratedMsgHeaders(moderatedMsgSender, header);
  for (const char* name : {"Return-Path", "Delivered-To", "Envelope-to", "Delivery-date"})
    header = mimemessage::DelKeyFromHeader(header, name);
  header = mimemessage::AddMessageIDifNotExists(header, mid);
  p.Header = std::move(header);
  return p;
}

std::string LocalBody(const Prepared& p, const std::string& sender, const std::string& rcpt,
                      const std::string& date) {
  std::string body;
  body.reserve(p.Header.size() + p.Rest.size() + 128);
  body += "Return-Path: <" + sender + ">\r\n";
  body += "Envelope-to: " + rcpt + "\r\n";
  body += "Delivery-date: " + date + "\r\n";
  body += p.Header;
  body += p.Rest;
  return body;
}

Processed ProcessMsg(const Context& ctx, const types::QueueItem& item,
                     const std::vector<std::int64_t>& retries, const Options& opts) {
  const std::string& mid = item.MessageId;
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::int64_t n = item.RetryCount;
  if (n > 0) {
    // A row beyond a retry list shortened since it was claimed is due.
    if (n - 1 < static_cast<std::int64_t>(retries.size()) &&
        now - item.LastTryTimestamp < retries[static_cast<std::size_t>(n - 1)])
      return {ErrQueueRetryTimeNotReached, {}};
    journal::QueueMessageInfo(mid,
                              fmt::format("== Retry {} => {}", item.SenderEmail, item.RcptEmail));
  }
  auto q = smtpqueue::Queue.load();
  if (!q) return {trace::Error("no smtp queue is open"), {}};
  auto rw = q->GetQueueItemReaderWriter(ctx, item.QId);
  if (!rw) return {trace::Trace(rw.error()), {}};
  if (!*rw) return {ErrQueueDeliveryFailed, {}};

  types::DeliveryItem di;
  di.MID = mid;
  di.Helo = item.Helo;
  di.IP = item.Ip;
  di.TLS = item.Tls;
  di.Sender = item.SenderEmail;
  di.Rcpt = item.RcptEmail;
  di.MsgRW = *rw;
  di.Meta = item.Meta ? item.Meta : std::make_shared<types::MessageMeta>();
  auto all = (*rw)->ReadAll();
  auto closed = (*rw)->Close();
  if (!all || closed) {
    journal::Debug(trace::Trace(!all ? all.error() : closed));
    return {ErrQueueDeliveryFailed, {}};
  }

  Prepared p = PrepareHeader(*all, mid, di.Meta->ModeratedMsgSender);
  if (p.HasMessageID) {
    auto seen = q->IsSeen(ctx, p.Key, item.RcptEmail);
    if (!seen) return {trace::Trace(seen.error()), p.Key};
    if (*seen) return {ErrQueueDuplicate, p.Key};
  }

  const std::string& rcpt = item.RcptEmail;
  auto at = rcpt.rfind('@');
  std::string domain = at == std::string::npos ? std::string() : rcpt.substr(at + 1);
  bool local = plugins::mailstorage::DomainIsLocal(domain);
  if (local && S->Srv.MigrationMode.Get() && migration::EnabledForDom(ctx, domain) &&
      !migration::IsLocalEmail(ctx, rcpt)) {
    // The mailbox still lives on the domain's other servers: they take the
    // message under the domain's virtual domain.
    auto virt = migration::ToVirtualEmail(ctx, rcpt);
    if (!virt) return {trace::Trace(virt.error()), p.Key};
    di.Sender = *virt;
    local = false;
  }

  if (local) {
    di.Body = LocalBody(p, item.SenderEmail, rcpt,
                        common::util::FormatRFC5322Local(std::chrono::system_clock::now()));
    std::string owner = rcpt;
    // The calendar sender address has no entry in the directory: mail to it
    // carries answers to invitations, which its mailbox layer files.
    auto toCalendars = settings_v2::IsCalendarSender(rcpt);
    if (!toCalendars) return {trace::Trace(toCalendars.error()), p.Key};
    if (!di.Meta->IsCalendarSender && !*toCalendars) {
      auto user = plugins::userdb::UserByEmail(ctx, rcpt);
      if (!user) return {trace::Trace(user.error()), p.Key};
      owner = *user;
    }
    return {DeliverMsg(ctx, di, owner, opts), p.Key};
  }

  di.Body = p.Header + p.Rest;
  if (!opts.Remote) {
    journal::Debug(fmt::format("no remote delivery on this server for {}", rcpt));
    return {ErrQueueSendmailFailed, p.Key};
  }
  return {opts.Remote(ctx, di, outgoing_rules::TryGetSmartHost(di.Meta->SmartHost)), p.Key};
}

}  // namespace orvo::engines::mail::queue
