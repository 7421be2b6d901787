// AUTH with the mechanisms PLAIN and LOGIN, and the login path they share.
#include <fmt/format.h>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/mailnet/netio.h"
#include "internal/common/util/text.h"
#include "internal/common/util/tools/tools.h"
#include "internal/engines/mail/extensions/cidr_access/cidr_access.h"
#include "internal/engines/mail/smtp/session/session.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/settingsdb/cluster_status.h"

namespace orvo::engines::mail::smtp::session {

namespace trace = common::trace;
namespace journal = common::journal;
namespace util = common::util;

// Logs a client in over SMTP and settles the session's identity, which DATA later reads for the
// queued message. cmdAuth checks the session state and picks a mechanism; authPLAIN and authLOGIN
// each collect a user name and password and hand them to doAuth, which decides and changes the
// session. The result travels back as one of the error values below, where ErrSmtpAuthOK means
// success. The flag authAnswered_ records that doAuth has already sent a refusal, so that the
// client gets one reply per attempt.
const orvo::Error ErrSmtpAuthOK = orvo::NewError("auth ok");
const orvo::Error ErrSmtpAuthFailed = orvo::NewError("auth failed");
const orvo::Error ErrSMTPBanned = orvo::NewError("smtp client ip banned");

namespace {

constexpr std::string_view kAuthFailed = "535 Incorrect authentication data";

}  // namespace

orvo::Error Session::cmdAuth(const Context& ctx, const std::string& params) {
  if (Authenticated) {
    Send("503 Already authenticated.");
    return ErrContinue;
  }
  // HeloHost is filled by the greeting commands, so an empty one means that no greeting with a
  // usable name has come yet.
  if (HeloHost.empty()) {
    Send("503 AUTH command used before EHLO");
    return ErrContinue;
  }
  // cmdEhlo uses the opposite of this condition to decide whether to list AUTH; the two must
  // change together, or the server would offer what it then refuses.
  if (!TLS && AuthNeedTLS) {
    Send("538 Encryption required");
    return ErrContinue;
  }
  std::vector<std::string> pieces;
  // Splits at every single space and keeps empty pieces: "PLAIN abc" gives two, "PLAIN " gives
  // "PLAIN" and an empty one, and "PLAIN  abc" with two spaces gives three, which is a syntax
  // error.
  for (size_t at = 0;;) {
    size_t sp = params.find(' ', at);
    pieces.push_back(params.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  if (pieces.size() > 2) return syntaxError();
  std::string mech = util::ToUpper(pieces[0]);
  orvo::Error outcome;
  // Cleared for each attempt, since a value left from an earlier one would suppress the refusal of
  // this one.
  authAnswered_ = false;
  if (mech == "PLAIN") {
    outcome = authPLAIN(ctx, pieces.size() > 1 ? pieces[1] : "");
  } else if (mech == "LOGIN") {
    outcome = authLOGIN(ctx);  // an initial response is not used
  } else {
    Send(fmt::format("504 {} authentication mechanism not supported", mech));
    return ErrContinue;
  }
  // A failed login ends the session, unlike a wrong sequence or an unknown mechanism, after which
  // the client may go on.
  if (trace::Is(outcome, ErrSMTPBanned) || trace::Is(outcome, ErrSmtpAuthFailed)) return ErrQuit;
  if (trace::Is(outcome, ErrSmtpAuthOK)) {
    std::string id = GetAuthId();
    if (!MasterUser.empty())
      journal::SMTPSessionInfo(
          Sid, fmt::format("Master-user ({}) logged in to mailbox ({}) from host ({})", MasterUser,
                           id, SenderIP));
    else
      journal::SMTPSessionInfo(Sid,
                               fmt::format("User ({}) logged in from host ({})", id, SenderIP));
    return ErrContinue;
  }
  journal::Debug(trace::Trace(outcome));
  return ErrQuit;
}

// On nullopt the 535 reply has already been sent, so the caller must return without sending
// another.
std::optional<std::string> Session::readAuthAnswer() {
  auto line = reader_->ReadLine();
  if (!line || line->tooLong) {
    // The error alone: the line may hold credentials.
    if (!line && !trace::Is(line.error(), util::mailnet::ErrNetClosed))
      journal::Debug(line.error());
    Send(kAuthFailed);
    return std::nullopt;
  }
  auto decoded = auth::DecodeSaslAnswer(util::TrimSpace(line->bytes));
  if (!decoded) {
    journal::Debug(decoded.error());
    Send(kAuthFailed);
    return std::nullopt;
  }
  return std::move(*decoded);
}

orvo::Error Session::authPLAIN(const Context& ctx, const std::string& initial) {
  std::string decoded;
  bool readable = true;
  // A missing or blank initial response means the client waits to be asked, so an empty challenge
  // goes out first and the answer is read from the next line.
  if (!util::TrimSpace(initial).empty()) {
    auto d = auth::DecodeSaslAnswer(util::TrimSpace(initial));
    if (d)
      decoded = std::move(*d);
    else {
      journal::Debug(d.error());
      readable = false;
    }
  } else {
    Send("334");
    auto line = reader_->ReadLine();
    if (!line || line->tooLong) {
      if (!line) journal::Debug(line.error());
      Send(kAuthFailed);
      return ErrSmtpAuthFailed;
    }
    auto d = auth::DecodeSaslAnswer(util::TrimSpace(line->bytes));
    if (d)
      decoded = std::move(*d);
    else {
      journal::Debug(d.error());
      readable = false;
    }
  }
  if (readable) {
    // authorisation identity NUL user NUL password; the identity is not
    // used, further pieces neither.
    std::vector<std::string> pieces;
    size_t start = 0;
    // The loop takes the pieces that end in a NUL and the line after it the rest: NUL "bob" NUL
    // "pw" yields an empty piece, "bob" and "pw". Text without a NUL yields one piece and is
    // refused below without a call to doAuth.
    for (size_t at; (at = decoded.find('\0', start)) != std::string::npos; start = at + 1)
      pieces.push_back(decoded.substr(start, at - start));
    pieces.push_back(decoded.substr(start));
    if (pieces.size() >= 3) {
      auto outcome = doAuth(ctx, pieces[1], pieces[2]);
      if (trace::Is(outcome, ErrSmtpAuthOK)) return outcome;
      if (trace::Is(outcome, ErrSmtpAuthFailed))
        journal::SMTPSessionWarn(
            Sid, fmt::format("Incorrect authentication data. Client IP: {}. Username: {}", SenderIP,
                             pieces[1]));
      else if (!trace::Is(outcome, ErrSMTPBanned))
        journal::Debug(trace::Trace(outcome));
    }
  }
  // Reached by unreadable data, too few pieces and every refusal of doAuth. A second reply would
  // be taken by the client as the answer to its next command.
  if (!authAnswered_) Send(kAuthFailed);
  return ErrSmtpAuthFailed;
}

orvo::Error Session::authLOGIN(const Context& ctx) {
  Send("334 VXNlcm5hbWU6");
  auto user = readAuthAnswer();
  // A user name that cannot be read ends the exchange before the password is asked for.
  if (!user) return ErrSmtpAuthFailed;
  Send("334 UGFzc3dvcmQ6");
  auto pass = readAuthAnswer();
  if (!pass) return ErrSmtpAuthFailed;
  auto outcome = doAuth(ctx, *user, *pass);
  if (trace::Is(outcome, ErrSmtpAuthOK)) return outcome;
  if (trace::Is(outcome, ErrSmtpAuthFailed))
    journal::SMTPSessionWarn(
        Sid,
        fmt::format("Incorrect authentication data. Client IP: {}. Username: {}", SenderIP, *user));
  else if (!trace::Is(outcome, ErrSMTPBanned))
    journal::Debug(trace::Trace(outcome));
  if (!authAnswered_) Send(kAuthFailed);
  return ErrSmtpAuthFailed;
}

// Sends the final reply itself on success, ban, CIDR refusal and mailbox rename, setting
// authAnswered_ for the refusals. A plain failure or an error from the ban check leaves the reply
// to the caller.
orvo::Error Session::doAuth(const Context& ctx, const std::string& user, const std::string& pass) {
  journal::SMTPSessionInfo(
      Sid, fmt::format("Trying to auth. Client IP: {}. Username: {}", SenderIP, user));
  auto login = auth::AuthHelper(ctx, user, pass, opts_->Auth, opts_->FindUser);
  // A lookup that succeeds but names no user counts as a failed login.
  bool ok = login && !login->User.empty();
  if (!login) journal::Debug(login.error());
  if (ok) {
    // The account's domain must also have a mail storage; without one the login takes the same
    // failure path as a wrong password.
    auto p = plugins::mailstorage::GetPluginObject(util::tools::SplitEmail(login->User).Domain);
    if (!p) {
      journal::Debug(p.error());
      ok = false;
    }
  }
  if (!ok) {
    // Reports the failure for this client address and learns in the same call whether the address
    // is now banned.
    auto banned = auth::AuthFailed(ctx, SenderIP);
    if (!banned) return trace::Trace(banned.error());
    if (*banned) {
      Send("535 Incorrect authentication data. You have banned.");
      authAnswered_ = true;
      journal::SMTPSessionWarn(
          Sid, fmt::format("Incorrect authentication data (banned). Client IP: {}. Username: {}",
                           SenderIP, user));
      return ErrSMTPBanned;
    }
    journal::SMTPSessionWarn(Sid, fmt::format("Incorrect authentication data. Username: {}", user));
    return ErrSmtpAuthFailed;
  }
  // Runs once the credentials are accepted, because it needs the resolved account and master user.
  // A refusal here does not go through auth::AuthFailed.
  if (auto err =
          mail::extensions::cidr_access::Check(ctx, login->User, login->MasterUser, SenderIP)) {
    Send("535 Incorrect authentication data. You was blocked by cidr.");
    authAnswered_ = true;
    journal::SMTPSessionWarn(
        Sid, fmt::format("Incorrect authentication data (blocked by cidr). Client IP: {}. "
                         "Username: {}. Error: {}",
                         SenderIP, user, trace::UnTrace(err).Text()));
    return ErrSmtpAuthFailed;
  }
  if (plugins::settingsdb::IsMailboxRenaming(login->User)) {
    Send("500 Mailbox rename in process.");
    authAnswered_ = true;
    return ErrSmtpAuthFailed;
  }
  // The session changes only after the last check, so a refused login leaves it unauthenticated.
  // The identity is the account from the lookup, not the name the client typed, and cmdAuth reads
  // both it and MasterUser for its log line.
  Authenticated = true;
  SetAuthID(login->User);
  MasterUser = login->MasterUser;
  Send("235 Authentication successful");
  return ErrSmtpAuthOK;
}

}  // namespace orvo::engines::mail::smtp::session
