// The actions that send new messages: a redirection, a copy and an automatic
// reply, each submitted through the outgoing rules of the recipient's domain.
#include <openssl/evp.h>

#include <fmt/format.h>

#include <chrono>

#include "internal/common/helpers/builders.h"
#include "internal/common/helpers/sets/sets.h"
#include "internal/common/journal/journal.h"
#include "internal/common/rawmessage/rfc2047.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/mailnet/mailutil.h"
#include "internal/common/util/text.h"
#include "internal/engines/mail/extensions/notify/notify.h"
#include "internal/engines/mail/extensions/rules/outgoing_rules/outgoing_rules.h"
#include "internal/engines/mail/extensions/rules/rules/work.h"
#include "internal/engines/mail/queue/message/message.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/userdb/fanout.h"
#include "internal/settings_v2/settings.h"
#include "internal/types/payload.h"

namespace orvo::engines::mail::extensions::rules::rules {

const orvo::Error ErrInvalidEmail = orvo::NewError("invalid email");
const orvo::Error ErrRcptListIsEmpty = orvo::NewError("rcpt list is empty");

namespace {

namespace trace = common::trace;
namespace journal = common::journal;
namespace util = common::util;
using common::helpers::sets::Set;

bool isLocalDomain(const std::string& domain) {
  for (const auto& d : plugins::mailstorage::GetLocalDomains())
    if (util::ToLower(d) == domain) return true;
  return false;
}

// The addresses a copy or redirection to address goes to: the members of a
// local alias, the main address of a local user, or a foreign address as
// written.
orvo::Result<Set<std::string>> recipients(const Context& ctx, const std::string& address) {
  auto parts = util::mailnet::SplitEmail(address);
  if (parts.Domain.empty()) return orvo::Fail(trace::Trace(ErrInvalidEmail));
  Set<std::string> set;
  if (isLocalDomain(parts.Domain)) {
    auto members = plugins::userdb::ExpandAlias(ctx, parts.Email);
    if (!members) return orvo::Fail(trace::Trace(members.error()));
    if (members->empty()) {
      auto normal = plugins::userdb::NormalEmail(ctx, address);
      if (!normal) return orvo::Fail(trace::Trace(normal.error()));
      set.Add(*normal);
    } else {
      set.Extend(*members);
    }
  } else {
    set.Add(address);
  }
  if (set.Len() == 0) return orvo::Fail(trace::Trace(ErrRcptListIsEmpty));
  return set;
}

// The delivered message sent on from the recipient, as the queue delivered
// it but for the delivery's own envelope fields; its Message-ID stays, so
// that a copy coming back in a loop is known again.
orvo::Result<std::shared_ptr<types::QueueMessage>> sendOn(const Context& ctx, const Work& w,
                                                          const std::string& address) {
  auto rcpts = recipients(ctx, address);
  if (!rcpts) return orvo::Fail(trace::Trace(rcpts.error()));
  auto payload = std::make_shared<types::Payload>();
  if (auto e = payload->WriteAll(w.item.Body)) return orvo::Fail(trace::Trace(e));
  payload->GetHeader().Del("Return-Path");
  payload->GetHeader().Del("Envelope-to");
  auto msg = queue::message::NewMessage(payload, "127.0.0.1", settings_v2::S->Srv.ServerName.Get(),
                                        w.item.Rcpt, false, *rcpts, {});
  if (!msg) return orvo::Fail(trace::Trace(msg.error()));
  if (auto e = outgoing_rules::ProcessAndSendMessage(ctx, **msg))
    return orvo::Fail(trace::Trace(e));
  return *msg;
}

// The target of a copy or redirection; none when it is the recipient itself.
orvo::Result<std::optional<std::string>> sendTarget(const Work& w, const Args& a) {
  if (a.empty()) return orvo::Fail(trace::Trace(ErrNoArguments));
  if (util::ToLower(a[0]) == util::ToLower(w.item.Rcpt)) return std::nullopt;
  return a[0];
}

std::string hexSha256(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Whether the message says it was sent automatically (RFC 3834): an
// Auto-Submitted field whose keyword is not "no".
bool autoSubmitted(types::ImapMessage& msg) {
  auto h = msg.GetHeader();
  if (!h) return false;
  for (auto f = h->FieldsByKey("Auto-Submitted"); f && f->Next();) {
    std::string v = f->Value();
    std::string keyword =
        util::ToLower(util::TrimSpace(std::string_view(v).substr(0, v.find(';'))));
    if (keyword != "no") return true;
  }
  return false;
}

}  // namespace

orvo::Error redirectTo(const Context& ctx, Work& w, const Args& a) {
  auto target = sendTarget(w, a);
  if (!target) return trace::Trace(target.error());
  if (!*target) return {};
  auto msg = sendOn(ctx, w, **target);
  if (!msg) {
    w.Warn(fmt::format("Message redirect to {} failed.", **target));
    return trace::Trace(msg.error());
  }
  w.Info(fmt::format("Message redirected to {}. New Meesage-ID: {}", **target, (*msg)->ID));
  w.state.Store = false;
  w.state.Redirected = true;
  w.state.StopProcess = true;
  return {};
}

orvo::Error copyTo(const Context& ctx, Work& w, const Args& a) {
  auto target = sendTarget(w, a);
  if (!target) return trace::Trace(target.error());
  if (!*target) return {};
  auto msg = sendOn(ctx, w, **target);
  if (!msg) return trace::Trace(msg.error());
  w.Info(fmt::format("Message copy {} queued. New Meesage-ID: {}", **target, (*msg)->ID));
  return {};
}

orvo::Error replyMsg(const Context& ctx, Work& w, const Args& a) {
  if (a.empty()) return trace::Trace(ErrNoArguments);
  const std::string& sender = w.item.Sender;
  if (notify::IsDeliveryDaemon(sender) || util::mailnet::IsNotExistSender(sender)) return {};
  // An answer to an automatic message would start two responders answering
  // each other.
  if (autoSubmitted(w.msg)) {
    journal::Debug(
        fmt::format("No automatic reply to {} for {}: the message was sent "
                    "automatically",
                    sender, w.item.MID));
    return {};
  }
  auto header = w.msg.GetHeader();
  std::string subject = header ? common::rawmessage::DecodeRFC2047(header->Get("Subject")) : "";
  while (subject.starts_with('"')) subject.erase(0, 1);
  while (subject.ends_with('"')) subject.pop_back();
  if (!subject.starts_with("Re:")) subject = "Re: " + subject;

  // The reply's identifier follows from the message answered and the
  // recipient answering, so that a delivery tried again queues a reply the
  // queue knows already.
  std::string answered = header ? std::string(util::TrimSpace(header->Get("Message-ID"))) : "";
  if (answered.empty()) answered = w.item.MID;
  const std::string serverName = settings_v2::S->Srv.ServerName.Get();
  std::string text = fmt::format(
      "Message-ID: <{}@{}>\r\nAuto-Submitted: auto-replied\r\n",
      hexSha256(answered + "\n" + util::ToLower(w.item.Rcpt)).substr(0, 32), serverName);
  text += common::helpers::NewSimpleMessage(w.item.Rcpt, {sender}, subject, a[0],
                                            std::chrono::system_clock::now());
  auto payload = std::make_shared<types::Payload>();
  if (auto e = payload->WriteAll(text)) return trace::Trace(e);
  Set<std::string> rcpts;
  rcpts.Add(sender);
  auto msg =
      queue::message::NewMessage(payload, "127.0.0.1", serverName, w.item.Rcpt, false, rcpts, {});
  if (!msg) return trace::Trace(msg.error());
  (*msg)->Meta->IsReply = true;
  if (auto e = outgoing_rules::ProcessAndSendMessage(ctx, **msg)) {
    w.Warn("Reply message to sender failed to queue.");
    return trace::Trace(e);
  }
  w.Info(fmt::format("Reply message to sender queued. New Meesage-ID: {}", (*msg)->ID));
  return {};
}

}  // namespace orvo::engines::mail::extensions::rules::rules
