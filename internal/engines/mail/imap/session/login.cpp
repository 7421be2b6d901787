// LOGIN and AUTHENTICATE (PLAIN and LOGIN), and the login path they share.
#include <fmt/format.h>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/unavailable.h"
#include "internal/common/util/mailnet/netio.h"
#include "internal/common/util/text.h"
#include "internal/common/util/tools/tools.h"
#include "internal/engines/mail/extensions/cidr_access/cidr_access.h"
#include "internal/engines/mail/imap/session/session.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/settingsdb/cluster_status.h"

namespace orvo::engines::mail::imap::session {

namespace trace = common::trace;
namespace journal = common::journal;
namespace util = common::util;
namespace rawmessage = common::rawmessage;

namespace {

// Strips every leading and trailing quote of the three kinds, paired or not: "'bob' becomes bob,
// and a text of quotes alone becomes empty. Quotes inside stay. The result points into the
// argument's bytes, so callers copy it into a string.
std::string_view TrimQuotes(std::string_view s) {
  constexpr std::string_view set = "'\"`";
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

orvo::Result<std::string> DecodeSaslAnswer(std::string_view text) {
  return auth::DecodeSaslAnswer(text);
}

// Refuses only when the connection has no TLS and AuthNeedTLS is set. True means both replies are
// already sent. AUTHENTICATE calls it before any challenge, so the client isn't invited to send a
// password in the clear.
bool Session::plaintextRefused(const std::string& tag) {
  if (TLS || !AuthNeedTLS) return false;
  Send("* BAD Plaintext authentication not allowed without SSL/TLS");
  Send(fmt::format("{} NO Plaintext authentication not allowed without SSL/TLS", tag));
  return true;
}

// Relies on doAuth having stored the auth ID and masterUser_. A non-empty masterUser_ means that
// someone logged in to the mailbox with a master account, and the journal then names both.
void Session::loggedIn(const std::string& tag) {
  Send(fmt::format("* CAPABILITY {}", capsLine()));
  Send(fmt::format("{} OK Logged in.", tag));
  std::string id = GetAuthId();
  if (!masterUser_.empty())
    journal::IMAPSessionInfo(Sid, fmt::format("Master-user ({}) logged in to mailbox ({}) from "
                                              "host ({})",
                                              masterUser_, id, SenderIP));
  else
    journal::IMAPSessionInfo(Sid, fmt::format("User ({}) logged in from host ({})", id, SenderIP));
}

// Turns the outcome of a login into the command's result. The failures listed first have been
// answered already, so nothing is sent for them and the session ends: a wrong password leaves no
// second try on the same connection. An empty result leaves the choice to the caller: LOGIN
// returns the outcome itself, AUTHENTICATE ends the session.
std::optional<orvo::Error> Session::loginDone(const orvo::Error& outcome, const std::string& tag) {
  if (trace::Is(outcome, ErrBanned) || trace::Is(outcome, ErrAuthFailed) ||
      trace::Is(outcome, ErrAuthUnavailable))
    return ErrLogout;
  if (trace::Is(outcome, ErrAuthOK)) {
    loggedIn(tag);
    return ErrContinue;
  }
  journal::Debug(outcome);
  return std::nullopt;
}

orvo::Error Session::cmdLogin(const Context& ctx, ImapCmdParams& cmd) {
  const std::string& tag = cmd.Params["tag"];
  if (plaintextRefused(tag)) return ErrContinue;
  std::string user(TrimQuotes(cmd.Params["user"]));
  std::string pass(TrimQuotes(cmd.Params["passwd"]));
  orvo::Error outcome = authLogin(ctx, user, pass, tag);
  return loginDone(outcome, tag).value_or(outcome);
}

// Runs doAuth and lets failureReply answer, so the result is one of ErrAuthOK, ErrAuthFailed,
// ErrBanned and ErrAuthUnavailable.
orvo::Error Session::authLogin(const Context& ctx, const std::string& user, const std::string& pass,
                               const std::string& tag) {
  return failureReply(doAuth(ctx, user, pass, tag), user, tag);
}

orvo::Error Session::cmdAuthenticate(const Context& ctx, ImapCmdParams& cmd) {
  const std::string& tag = cmd.Params["tag"];
  if (plaintextRefused(tag)) return ErrContinue;
  std::string mech = util::ToUpper(cmd.Params["mech"]);
  // Credentials on the command line are optional. The contains test keeps the lookup from adding
  // an empty entry to Params.
  std::string creds = cmd.Params.contains("creds") ? cmd.Params["creds"] : "";
  orvo::Error outcome;
  if (mech == "PLAIN") {
    outcome = saslPlain(ctx, creds, tag);
  } else if (mech == "LOGIN") {
    outcome = saslLogin(ctx, creds, tag);
  } else {
    // An unknown mechanism isn't a failed login: the session goes on and the client may choose
    // another.
    Send(fmt::format("{} NO {} authentication mechanism not supported. Use PLAIN or LOGIN.", tag,
                     mech));
    return ErrContinue;
  }
  return loginDone(outcome, tag).value_or(ErrLogout);
}

// Reads and decodes one answer of the client. An empty result means the tagged NO has been sent,
// so callers return ErrAuthFailed directly; passing through failureReply would answer the tag
// twice.
std::optional<std::string> Session::readSaslAnswer(const std::string& tag) {
  auto line = reader_->ReadLine();
  if (!line || line->tooLong) {
    // A client that hangs up in the middle of the exchange is ordinary, so a closed connection
    // isn't logged.
    if (!line && !trace::Is(line.error(), util::mailnet::ErrNetClosed))
      journal::Debug(line.error());
    Send(fmt::format("{} NO Authentication failed.", tag));
    return std::nullopt;
  }
  auto decoded = DecodeSaslAnswer(util::TrimSpace(line->bytes));
  if (!decoded) {
    journal::Debug(decoded.error());
    Send(fmt::format("{} NO Authentication failed.", tag));
    return std::nullopt;
  }
  return std::move(*decoded);
}

// Sees to it that a failed login gets one tagged reply. ErrBanned and ErrAuthUnavailable were
// answered inside doAuth, and ErrAuthOK is answered later by loggedIn, so these pass unchanged.
// Any other error is reported to the client as a plain failure and becomes ErrAuthFailed.
orvo::Error Session::failureReply(const orvo::Error& outcome, const std::string& user,
                                  const std::string& tag) {
  if (trace::Is(outcome, ErrAuthOK) || trace::Is(outcome, ErrBanned) ||
      trace::Is(outcome, ErrAuthUnavailable))
    return outcome;
  if (trace::Is(outcome, ErrAuthFailed))
    journal::IMAPSessionWarn(Sid, fmt::format("Incorrect authentication data. Client IP: {}. "
                                              "Username: {}",
                                              SenderIP, user));
  Send(fmt::format("{} NO Authentication failed.", tag));
  return ErrAuthFailed;
}

// Takes the credentials from the command line if they came with it, otherwise asks for them with
// an empty challenge. Both ways end in the same decoded text.
orvo::Error Session::saslPlain(const Context& ctx, const std::string& creds,
                               const std::string& tag) {
  std::optional<std::string> decoded;
  if (!util::TrimSpace(creds).empty()) {
    auto d = DecodeSaslAnswer(util::TrimSpace(creds));
    if (!d) {
      journal::Debug(d.error());
      Send(fmt::format("{} NO Authentication failed.", tag));
      return ErrAuthFailed;
    }
    decoded = std::move(*d);
  } else {
    // An empty challenge: "+" and a space, the form strict parsers need.
    Send("+ ");
    decoded = readSaslAnswer(tag);
    if (!decoded) return ErrAuthFailed;
  }
  // authorisation identity NUL login NUL password. A further NUL would be
  // a NUL inside the password, which no directory may be asked with.
  std::vector<std::string> pieces;
  // With NUL written as |, "|bob|pw" gives "", "bob" and "pw", which is accepted; "bob|pw" gives
  // two pieces and "|bob|p|w" four, and both are refused. The piece after the last NUL is added
  // even when empty, so an empty password still makes three.
  size_t start = 0;
  for (size_t at; (at = decoded->find('\0', start)) != std::string::npos; start = at + 1)
    pieces.push_back(decoded->substr(start, at - start));
  pieces.push_back(decoded->substr(start));
  if (pieces.size() != 3) {
    Send(fmt::format("{} NO Authentication failed.", tag));
    return ErrAuthFailed;
  }
  return failureReply(doAuth(ctx, pieces[1], pieces[2], tag), pieces[1], tag);
}

// Asks twice and takes the first answer as the user and the second as the password. If the first
// can't be read, the second challenge isn't sent.
orvo::Error Session::saslLogin(const Context& ctx, const std::string&, const std::string& tag) {
  Send("+ VXNlcm5hbWU6");
  auto user = readSaslAnswer(tag);
  if (!user) return ErrAuthFailed;
  Send("+ UGFzc3dvcmQ6");
  auto pass = readSaslAnswer(tag);
  if (!pass) return ErrAuthFailed;
  return failureReply(doAuth(ctx, *user, *pass, tag), *user, tag);
}

// Checks the credentials, then the access rules, and only then opens the mailbox. From the
// successful check on it works with login->User, the account found, not with the text the client
// typed, which serves the journal alone.
orvo::Error Session::doAuth(const Context& ctx, const std::string& user, const std::string& pass,
                            const std::string& tag) {
  journal::IMAPSessionInfo(
      Sid, fmt::format("Trying to auth: Client IP: {}. Username: {}", SenderIP, user));
  auto login = auth::AuthHelper(ctx, user, pass, opts_->Auth, opts_->FindUser);
  // A directory or storage that did not answer says nothing about the
  // password: the client is told to come again, and nothing is counted.
  if (!login && unavailable(login.error(), tag)) return ErrAuthUnavailable;
  // A lookup may succeed and still find no account; the empty User counts as a failure too.
  bool ok = login && !login->User.empty();
  if (!login) journal::Debug(login.error());
  if (ok) {
    // An account whose domain has no mail storage can't be opened, so it's treated like a wrong
    // password.
    auto p = plugins::mailstorage::GetPluginObject(util::tools::SplitEmail(login->User).Domain);
    if (!p) {
      journal::Debug(p.error());
      ok = false;
    }
  }
  if (!ok) {
    // Reports the failure for the client's address and learns whether that address is now banned.
    // The ban is answered here with its own text, which is why failureReply leaves ErrBanned
    // alone.
    auto banned = auth::AuthFailed(ctx, SenderIP);
    if (!banned && unavailable(banned.error(), tag)) return ErrAuthUnavailable;
    if (!banned) return trace::Trace(banned.error());
    if (*banned) {
      Send(fmt::format("{} NO Authentication failed. You have banned.", tag));
      journal::IMAPSessionWarn(Sid, fmt::format("Incorrect authentication data (banned). Client "
                                                "IP: {}. Username: {}",
                                                SenderIP, user));
      return ErrBanned;
    }
    journal::IMAPSessionWarn(Sid, fmt::format("Incorrect authentication data. Username: {}", user));
    return ErrAuthFailed;
  }
  // The password was right by now, so a refusal by address, or by the rename test below, doesn't
  // go through auth::AuthFailed. The client sees the general NO; the reason is only in the
  // journal.
  if (auto err =
          mail::extensions::cidr_access::Check(ctx, login->User, login->MasterUser, SenderIP)) {
    journal::IMAPSessionWarn(Sid, fmt::format("Blocked by CIDR access. Username: {}. Error: {}",
                                              user, trace::UnTrace(err).Text()));
    return ErrAuthFailed;
  }
  if (plugins::settingsdb::IsMailboxRenaming(login->User)) {
    journal::IMAPSessionWarn(Sid, fmt::format("Mailbox rename in process. Username: {}", user));
    return ErrAuthFailed;
  }
  // The session is marked as logged in before the mailbox is opened, so a failure to open it has
  // to take back the mark and the auth ID.
  authenticated_ = true;
  setAuthID(login->User);
  masterUser_ = login->MasterUser;
  auto mbox = opts_->NewMBox(ctx, login->User);
  if (!mbox) {
    authenticated_ = false;
    setAuthID("");
    if (unavailable(mbox.error(), tag)) return ErrAuthUnavailable;
    journal::Debug(mbox.error());
    return trace::Trace(mbox.error());
  }
  // Set last, on success only. The folder and message commands use mbox_ without testing it, so
  // ErrAuthOK must not be returned before this.
  mbox_ = *mbox;
  return ErrAuthOK;
}

}  // namespace orvo::engines::mail::imap::session
