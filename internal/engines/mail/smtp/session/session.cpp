#include "internal/engines/mail/smtp/session/session.h"

#include <utility>

#include <fmt/format.h>

#include "internal/common/helpers/helpers.h"
#include "internal/common/journal/journal.h"
#include "internal/common/rawmessage/io.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/mailnet/netio.h"
#include "internal/common/util/text.h"
#include "internal/engines/mail/parsers/smtp.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/settingsdb/cluster_status.h"
#include "internal/settings_v2/settings.h"
#include "internal/settings_v2/tlsconf.h"

namespace orvo::engines::mail::smtp::session {

namespace trace = common::trace;
namespace journal = common::journal;
namespace helpers = common::helpers;
namespace util = common::util;
using settings_v2::S;

const orvo::Error ErrContinue = orvo::NewError("continue");
const orvo::Error ErrQuit = orvo::NewError("quit");
const orvo::Error ErrStartTLS = orvo::NewError("starttls");
const orvo::Error ErrSyntaxError = orvo::NewError("syntax error");

namespace {

constexpr size_t kWriterSize = 4096;
constexpr int kMaxSyntaxErrors = 3;

// The ends of a session that get no reply: the client went away.
bool IsEnd(const orvo::Error& err) {
  return trace::Is(err, common::rawmessage::ErrEOF) ||
         trace::Is(err, util::mailnet::ErrNetClosed) || trace::Is(err, ErrConnReset) ||
         err.Text().find("connection reset by peer") != std::string::npos;
}

}  // namespace

bool HasControlBytes(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

orvo::Result<std::shared_ptr<Session>> Session::New(bool tlsEnabled, ConnPtr conn,
                                                    std::shared_ptr<const Options> opts) {
  std::shared_ptr<Session> s(new Session());
  s->opts_ = std::move(opts);
  s->SenderIP = RemoteIP(conn->RemoteAddr());
  s->SenderPort = RemotePort(conn->RemoteAddr());
  s->Conn = conn;
  // A reply the client takes no byte of within the line time-out ends the
  // session, as a command line that does not come does: a client that
  // pipelines and never reads holds its slot no longer than a silent one.
  std::ignore = conn->SetWriteTimeout(s->opts_->ReadTimeout);
  s->reader_ = std::make_unique<helpers::NetReader>(conn, kLineLimit, s->opts_->ReadTimeout);
  s->writer_ = std::make_unique<helpers::BufWriter>(conn, kWriterSize);
  s->sslAvailable_ = settings_v2::CertKeyExists();
  s->TLS = tlsEnabled;
  s->cmdMap_ = {
      {"quit", &Session::cmdQuit},         {"rset", &Session::cmdRset}, {"ehlo", &Session::cmdEhlo},
      {"helo", &Session::cmdHelo},         {"mail", &Session::cmdMail}, {"rcpt", &Session::cmdRcpt},
      {"data", &Session::cmdData},         {"noop", &Session::cmdNoop}, {"auth", &Session::cmdAuth},
      {"starttls", &Session::cmdStarttls},
  };
  s->Sid = helpers::NewHexUUID();
  return s;
}

void Session::Send(std::string_view text) { std::ignore = helpers::SendMsg(*writer_, text); }

std::string Session::GetAuthId() const {
  std::lock_guard lk(authMu_);
  return AuthID;
}

void Session::SetAuthID(const std::string& id) {
  std::lock_guard lk(authMu_);
  AuthID = id;
}

orvo::Error Session::Banner() {
  return helpers::SendMsg(*writer_, fmt::format("220 {} ESMTP", S->Srv.ServerName.Get()));
}

orvo::Error Session::syntaxError() {
  Send("500 Syntax error.");
  if (++syntaxErrors < kMaxSyntaxErrors) return ErrSyntaxError;
  Send("501 Too many syntax errors.");
  return ErrQuit;
}

orvo::Error Session::UpgradeTLS() {
  auto cfg = settings_v2::GetTLSConfig();
  if (!cfg) return trace::Trace(cfg.error());
  if (auto err = Conn->StartTLS(*cfg, opts_->HandshakeTimeout)) return trace::Trace(err);
  // Reset drops what the reader holds from before the switch.
  reader_->Reset(Conn);
  writer_->Reset(Conn);
  TLS = true;
  return {};
}

orvo::Error Session::Process(const Context& ctx) {
  auto read = reader_->ReadLine();
  if (!read) {
    const orvo::Error& err = read.error();
    if (trace::Is(err, ErrTimeout)) {
      Send("421 Error: timeout exceeded");
      return ErrQuit;
    }
    if (IsEnd(err)) return ErrQuit;
    // No line came with the error, so nothing of a login can show here.
    journal::Debug(fmt::format("SMTP_LINE: \nERROR: {}", err.Text()));
    return syntaxError();
  }
  if (read->tooLong) {
    // Neither this line nor its rest is ever logged: it may be an AUTH line.
    afterTooLong_ = true;
    return syntaxError();
  }
  bool rest = std::exchange(afterTooLong_, false);
  std::string line(util::TrimSpace(read->bytes));
  if (line.empty()) return syntaxError();

  std::string id = GetAuthId();
  if (plugins::settingsdb::IsMailboxRenaming(id)) {
    Send("500 Mailbox rename in process.");
    return ErrQuit;
  }
  if (!id.empty()) {
    auto archived = plugins::mailstorage::CheckMailboxArchived(ctx, id);
    if (archived && *archived) {
      Send("500 Mailbox is archived.");
      return ErrQuit;
    }
  }

  auto parsed = parsers::SmtpInput(line);
  if (!parsed) {
    journal::Debug(fmt::format("SMTP_LINE: {}\nERROR: {}", rest ? "[ -= LONG LINE =- ]" : line,
                               ErrSyntaxError.Text()));
    return syntaxError();
  }
  auto it = cmdMap_.find(parsed->Cmd);
  if (it == cmdMap_.end()) return syntaxError();
  orvo::Error outcome = (this->*(it->second))(ctx, parsed->Params);
  if (trace::Is(outcome, ErrSyntaxError)) {
    // An AUTH line may carry credentials: only its verb is logged.
    std::string logged = rest ? "[ -= LONG LINE =- ]" : parsed->Cmd == "auth" ? "AUTH" : line;
    journal::Debug(fmt::format("SMTP_LINE: {}\nERROR: {}", logged, outcome.Text()));
    return ErrContinue;
  }
  return outcome;
}

}  // namespace orvo::engines::mail::smtp::session
