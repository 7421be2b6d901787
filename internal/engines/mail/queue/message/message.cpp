/*
 * Turns one message with its envelope into rows of the SMTP queue. NewMessage fills the envelope;
 * AddToQueue takes it, drops archived recipients, gives every other one a Received field from
 * ReceivedField and hands the rows to the open plugin in a single call. Once they are stored, it
 * leaves a mark in the channel of Queued, so that the queue loop can start early.
 */
#include "internal/engines/mail/queue/message/message.h"

#include <tuple>

#include <fmt/format.h>

#include "internal/common/helpers/helpers.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/rfc5322.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/smtpqueue/plugin.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::queue::message {

namespace trace = common::trace;
namespace smtpqueue = plugins::smtpqueue;

const orvo::Error ErrNoQueue = orvo::NewError("no smtp queue is open");

namespace {

// Touches ASCII letters alone, whatever the locale, so the bytes of a UTF-8 address pass
// unchanged.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

orvo::Result<std::shared_ptr<QueueMessage>> NewMessage(
    std::shared_ptr<types::Payload> payload, const std::string& ip, const std::string& helo,
    const std::string& sender, bool tls, const common::helpers::sets::Set<std::string>& rcpts,
    const std::vector<std::string>& listedAt) {
  auto m = std::make_shared<QueueMessage>();
  m->ID = fmt::format("{}@{}", common::helpers::NewHexUUID(),
                      settings_v2::S.get()->Srv.ServerName.Get());
  m->SenderEmail = Lower(sender);
  for (auto& r : rcpts.Get()) m->Recipients.push_back(Lower(r));
  m->Payload = std::move(payload);
  m->IP = ip;
  m->Helo = helo;
  m->TLS = tls;
  m->ListedAt = listedAt;
  // Set here so that callers can write through Meta without a null check.
  m->Meta = std::make_shared<MessageMeta>();
  return m;
}

std::string ReceivedField(const QueueMessage& msg, const std::string& serverName,
                          const std::string& rcpt, const std::string& date) {
  // The tab after each inner CRLF folds the lines into one header field.
  return fmt::format(
      "Received: from [{}] (helo={})\r\n\tby {} (Orvo mail server) with {}\r\n\t(envelope-from "
      "<{}>)\r\n\tid {}\r\n\tfor {}; {}\r\n",
      msg.IP, msg.Helo, serverName,
      // The protocol word of RFC 3848: S for TLS, A for a logged-in client.
      fmt::format("ESMTP{}{}", msg.TLS ? "S" : "", msg.Auth ? "A" : ""), msg.SenderEmail, msg.ID,
      rcpt, date);
}

orvo::Error AddToQueue(const common::Context& ctx, const QueueMessage& msg) {
  // One date for every row of the message.
  const std::string date = common::util::FormatRFC5322Local(std::chrono::system_clock::now());
  // Loaded once: the null check and AddMessages use the same plugin even if Queue is replaced
  // meanwhile.
  auto q = smtpqueue::Queue.load();
  if (!q) return trace::Trace(ErrNoQueue);
  const std::string serverName = settings_v2::S.get()->Srv.ServerName.Get();
  std::vector<smtpqueue::Plugin::Row> rows;
  for (const auto& rcpt : msg.Recipients) {
    // A recipient the check cannot judge (no mail storage here for its
    // domain, for one) is not archived.
    auto archived = plugins::mailstorage::CheckMailboxArchived(ctx, rcpt);
    if (archived && *archived) {
      common::journal::Debug(fmt::format(
          "Recipient {} is archived, outgoing message not added to queue. Sender: {}, MID: {}",
          rcpt, msg.SenderEmail, msg.ID));
      continue;
    }
    rows.push_back({rcpt, ReceivedField(msg, serverName, rcpt, date)});
  }
  // No recipients, or all archived: a success that stores nothing and leaves no mark.
  if (rows.empty()) return {};
  if (auto err = q->AddMessages(ctx, rows, msg)) return trace::Trace(err);
  // The channel has room for one mark. If it is full, the waiting mark covers these rows too, as
  // they are already stored.
  std::ignore = Queued().TrySend(0);
  return {};
}

common::Channel<char>& Queued() {
  static common::Channel<char> marks(1);
  return marks;
}

}  // namespace orvo::engines::mail::queue::message
