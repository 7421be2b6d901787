// HELO, EHLO, MAIL, RCPT, RSET, NOOP, QUIT and STARTTLS.
#include <fmt/format.h>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/idna.h"
#include "internal/common/util/text.h"
#include "internal/engines/mail/parsers/smtp.h"
#include "internal/engines/mail/smtp/session/session.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::smtp::session {

namespace trace = common::trace;
namespace journal = common::journal;
namespace util = common::util;
using settings_v2::S;

namespace {

constexpr std::string_view kTempError = "421 Temporary error. Try again later";
constexpr std::string_view kNotUTF8Reply = "501 Address is not valid UTF-8";
constexpr int64_t kDefaultRecipientLimit = 1000;

int64_t RecipientLimit() {
  int64_t n = S->SMTP.RecipientLimit.Get();
  return n > 0 ? n : kDefaultRecipientLimit;
}

}  // namespace

orvo::Result<std::string> Session::greetingName(const std::string& params) {
  std::string name(util::TrimSpace(params));
  // A name with a control byte would reach the Received field of the
  // message; it is refused like a missing one.
  if (name.empty() || HasControlBytes(name)) {
    auto outcome = syntaxError();
    return Fail(outcome);
  }
  HeloHost = name;
  auto server = util::IdnaDomainToPunycode(S->Srv.ServerName.Get());
  if (!server) return trace::Failure(server);
  return std::move(*server);
}

orvo::Error Session::cmdEhlo(const Context&, const std::string& params) {
  auto server = greetingName(params);
  if (!server) return server.error();
  std::string authLine = TLS || !AuthNeedTLS ? "250-AUTH PLAIN LOGIN\r\n" : "";
  std::string tlsLine = !TLS && sslAvailable_ ? "250-STARTTLS\r\n" : "";
  Send(fmt::format("250-{}\r\n250-8BITMIME\r\n250-SIZE {}\r\n{}{}250-PIPELINING\r\n250 SMTPUTF8",
                   *server, S->Srv.MsgSizeLimit.Get() * 1048576, authLine, tlsLine));
  heloEhloGot = true;
  return ErrContinue;
}

orvo::Error Session::cmdHelo(const Context&, const std::string& params) {
  auto server = greetingName(params);
  if (!server) return server.error();
  Send(fmt::format("250 {}", *server));
  heloEhloGot = true;
  return ErrContinue;
}

orvo::Error Session::cmdMail(const Context& ctx, const std::string& params) {
  if (!heloEhloGot) {
    Send("503 You need HELO/EHLO first.");
    return ErrContinue;
  }
  // One sender per transaction: a second MAIL would change the sender of
  // recipients already accepted for another.
  if (senderGot) {
    Send("503 Sender already specified");
    return ErrContinue;
  }
  if (HasControlBytes(params)) return syntaxError();
  auto parsed = parsers::ParseMailParams(params);
  if (auto* bad = std::get_if<const char*>(&parsed)) {
    Send(*bad == parsers::kNotUTF8 ? kNotUTF8Reply : "501 Syntax error in SIZE parameter");
    return ErrContinue;
  }
  const auto& mail = std::get<parsers::MailParams>(parsed);
  // A message declared larger than the limit is refused before the client
  // sends it.
  if (mail.Size > S->Srv.MsgSizeLimit.Get() * 1048576) {
    Send("552 Message size exceeds fixed maximum message size");
    return ErrContinue;
  }
  auto outcome = Mail(ctx, mail.Address);
  if (!trace::Is(outcome, ErrValidateOK)) {
    journal::Debug(trace::Trace(outcome));
    Send(kTempError);
    return ErrQuit;
  }
  Send("250 OK");
  senderGot = true;
  return ErrContinue;
}

orvo::Error Session::cmdRcpt(const Context& ctx, const std::string& params) {
  if (!senderGot) {
    Send("503 You need MAIL FROM first.");
    return ErrContinue;
  }
  if (HasControlBytes(params)) return syntaxError();
  if (!util::IsValidUTF8(params)) {
    Send(kNotUTF8Reply);
    return ErrContinue;
  }
  // Every recipient costs a queue row and a line of the envelope: a
  // transaction takes a bounded number of them, refused ones included, and
  // the client sends the rest in another.
  if (rcptCommands_ >= RecipientLimit()) {
    Send("452 Too many recipients");
    return ErrContinue;
  }
  ++rcptCommands_;
  auto outcome = Rcpt(ctx, params);
  auto logged = [&](std::string_view what) {
    journal::SMTPSessionInfo(Sid, fmt::format("{}. IP({}) HELO({}) FROM({}) TO({})", what, SenderIP,
                                              HeloHost, Sender, params));
  };
  if (trace::Is(outcome, ErrValidateEmptyRcpt)) {
    Send("501 Syntax: RCPT TO:<address>");
  } else if (trace::Is(outcome, ErrValidateEmailInvalid)) {
    Send("510 Bad address");
  } else if (trace::Is(outcome, ErrValidateNotOpenRelay)) {
    Send("554 Not open relay");
    logged("Trying to use us as an open relay");
  } else if (trace::Is(outcome, ErrValidateRcptUnknown)) {
    Send("550 Unknown mailbox");
    logged("Unknown mailbox");
  } else if (trace::Is(outcome, ErrValidateOK)) {
    Send("250 OK");
  } else {
    journal::Debug(trace::Trace(outcome));
    Send(kTempError);
    return ErrQuit;
  }
  OriginalRecipients.insert(params);
  return ErrContinue;
}

void Session::resetTransaction() {
  Sender.clear();
  Recipients.clear();
  OriginalRecipients.clear();
  recipient2alias.clear();
  senderGot = false;
  rcptCommands_ = 0;
  syntaxErrors = 0;
}

orvo::Error Session::cmdRset(const Context&, const std::string&) {
  resetTransaction();
  Send("250 OK");
  return ErrContinue;
}

orvo::Error Session::cmdNoop(const Context&, const std::string&) {
  Send("250 OK");
  return ErrContinue;
}

orvo::Error Session::cmdQuit(const Context&, const std::string&) {
  Send("221 Goodbye");
  return ErrQuit;
}

orvo::Error Session::cmdStarttls(const Context&, const std::string&) {
  if (TLS) {
    Send("554 TLS already active");
    return ErrContinue;
  }
  if (!sslAvailable_) return syntaxError();
  // What the client sent behind the command is dropped unread: the next
  // bytes it may send are its TLS handshake.
  Conn->DropPending();
  Send("220 Ready to start TLS");
  return ErrStartTLS;
}

}  // namespace orvo::engines::mail::smtp::session
