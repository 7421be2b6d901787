// One inbound SMTP conversation: the state of the client, of its login and
// of the envelope being built, the line reader and reply writer over the
// connection, the command handlers (HELO to STARTTLS, AUTH) and the checks
// of envelope senders and recipients.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/helpers/net_reader.h"
#include "internal/common/trace/error.h"
#include "internal/common/util/mailnet/dnsbl.h"
#include "internal/engines/auth/auth.h"
#include "internal/engines/mail/conn.h"
#include "internal/types/mail.h"
#include "internal/types/payload.h"

namespace orvo::engines::mail::smtp::session {

using common::Context;

// What a command handler tells the connection loop.
extern const orvo::Error ErrContinue;     // "continue": read the next command
extern const orvo::Error ErrQuit;         // "quit": end the session
extern const orvo::Error ErrStartTLS;     // "starttls": switch to TLS, then go on
extern const orvo::Error ErrSyntaxError;  // "syntax error": answered; go on

// Outcomes of a login.
extern const orvo::Error ErrSmtpAuthOK;      // "auth ok"
extern const orvo::Error ErrSmtpAuthFailed;  // "auth failed"
extern const orvo::Error ErrSMTPBanned;      // "smtp client ip banned"

// Outcomes of the envelope checks.
extern const orvo::Error ErrValidateOK;            // "validate ok"
extern const orvo::Error ErrValidateEmptyRcpt;     // "validate fail. empty rcpt"
extern const orvo::Error ErrValidateEmailInvalid;  // "validate fail. email invalid"
extern const orvo::Error ErrValidateNotOpenRelay;  // "validate fail. not open relay"
extern const orvo::Error ErrValidateRcptUnknown;   // "validate fail. rcpt unknown"
extern const orvo::Error ErrValidateEmptyEmail;    // "validate fail. empty email"
extern const orvo::Error
    ErrValidateEmailNotOwnedByUser;                // "validate fail. email not owned by user"
extern const orvo::Error ErrValidateAuthRequired;  // "validate fail. auth required"
extern const orvo::Error ErrValidateBlacklisted;   // "validate fail. blacklisted"
extern const orvo::Error ErrValidateSpfFailed;     // "validate fail. spf failed"
extern const orvo::Error ErrValidateSpfTempError;  // "validate fail. spf temperror"
extern const orvo::Error ErrValidateGreylisted;    // "validate fail. greylisted"
extern const orvo::Error
    ErrValidateIPDnsBlacklisted;  // "validate fail. ip dns blacklisted"
extern const orvo::Error
    ErrValidateMilterScanDiscard;  // "validate fail. milter scanner discard message"
// The milter refused the message for now: the client is asked to retry.
extern const orvo::Error ErrValidateMilterTempFail;

// What the sessions of an engine share: the user directory a login goes
// through, and the time limits.
struct Options {
  // The user directory's password check and owner look-up.
  auth::AuthFunc Auth;
  auth::FindUserFunc FindUser;
  // Without a complete command line for this long the session ends with
  // 421; a reply the client takes no byte of for this long ends it too.
  Clock::duration ReadTimeout = std::chrono::seconds(300);
  // A session ends this long after its connection was accepted.
  Clock::duration SessionLimit = std::chrono::seconds(1800);
  // The TLS handshake after STARTTLS must end within this.
  Clock::duration HandshakeTimeout = kTLSHandshakeTimeout;
};

// The longest command line, line feed excluded.
inline constexpr size_t kLineLimit = 4096;

class Session;
using CmdHandler = orvo::Error (Session::*)(const Context&, const std::string&);

class Session {
 public:
  // A session over conn; tlsEnabled tells that conn is a TLS connection
  // already. Never fails.
  static orvo::Result<std::shared_ptr<Session>> New(bool tlsEnabled, ConnPtr conn,
                                                    std::shared_ptr<const Options> opts);

  // The greeting; the write error, if any.
  orvo::Error Banner();
  // Reads and answers one command line; the outcome for the loop.
  orvo::Error Process(const Context& ctx);
  // "500 Syntax error."; at the third since the start or the last RSET also
  // "501 Too many syntax errors." and ErrQuit.
  orvo::Error syntaxError();
  // Switches the connection to TLS after "220 Ready to start TLS".
  orvo::Error UpgradeTLS();

  // The mailbox the session is logged in to; empty before login. Safe to
  // read from another task.
  std::string GetAuthId() const;
  void SetAuthID(const std::string& id);

  bool heloEhloGot = false;
  bool Authenticated = false;
  bool TLS = false;
  bool senderGot = false;
  bool AuthNeedTLS = false;
  std::string SenderIP;
  std::string Sender;
  std::string MasterUser;
  std::set<std::string> Recipients;
  std::map<std::string, std::string> recipient2alias;
  std::set<std::string> OriginalRecipients;
  int8_t syntaxErrors = 0;
  std::string Sid;
  ConnPtr Conn;
  std::string HeloHost;
  int SenderPort = 0;
  // The block lists that name the client, below the refusal threshold; they
  // travel with every message of the session.
  std::vector<common::util::mailnet::DNSBLListItem> DnsBlacklisted;

  // The envelope checks (the validator of the session).
  orvo::Error Mail(const Context& ctx, std::string_view sender);
  orvo::Error Rcpt(const Context& ctx, std::string_view rcpt);
  // The sender policy, run when DATA starts.
  orvo::Error DataSender(const Context& ctx);
  // The milter step over the received message: the recipients it leaves
  // (the milter may have changed them and the payload) with *outcome
  // ErrValidateOK, or *outcome ErrValidateMilterScanDiscard /
  // ErrValidateMilterTempFail; a look-up error as the error.
  orvo::Result<std::set<std::string>> Data(const Context& ctx, types::Payload& payload,
                                           orvo::Error* outcome);

 private:
  Session() = default;

  void Send(std::string_view text);
  orvo::Error validateSender(const Context& ctx);

  // What the outgoing rules of a local sender's domain decided.
  struct OutgoingDecision {
    bool discard = false;
    std::shared_ptr<types::QueueMessage> response;  // a notice to queue first
    std::string smartHost;
    std::string moderatedMsgSender;
  };
  // Prepares the sender's mailbox and runs its domain's outgoing rules;
  // releasedSender is the author of a held message this one releases.
  orvo::Result<std::shared_ptr<OutgoingDecision>> outgoing(const Context& ctx,
                                                           const std::string& domain,
                                                           types::QueueMessage& msg,
                                                           const std::string& releasedSender);
  // The client IP is one of SMTP.Access.FullAllowedHosts.
  bool fullyAllowed() const;
  // Ends the transaction: no sender, no recipients, no syntax errors.
  void resetTransaction();

  orvo::Error cmdQuit(const Context& ctx, const std::string& params);
  orvo::Error cmdRset(const Context& ctx, const std::string& params);
  orvo::Error cmdEhlo(const Context& ctx, const std::string& params);
  orvo::Error cmdHelo(const Context& ctx, const std::string& params);
  orvo::Error cmdMail(const Context& ctx, const std::string& params);
  orvo::Error cmdRcpt(const Context& ctx, const std::string& params);
  orvo::Error cmdData(const Context& ctx, const std::string& params);
  orvo::Error cmdNoop(const Context& ctx, const std::string& params);
  orvo::Error cmdAuth(const Context& ctx, const std::string& params);
  orvo::Error cmdStarttls(const Context& ctx, const std::string& params);
  // The greeting name of HELO and EHLO; none after the reply (a syntax
  // error) or when the session must end (the error).
  orvo::Result<std::string> greetingName(const std::string& params);

  orvo::Error authPLAIN(const Context& ctx, const std::string& initial);
  orvo::Error authLOGIN(const Context& ctx);
  orvo::Error doAuth(const Context& ctx, const std::string& user, const std::string& pass);
  // One decoded answer of a SASL exchange; none after a failure, for which
  // "535 Incorrect authentication data" was sent.
  std::optional<std::string> readAuthAnswer();

  std::shared_ptr<const Options> opts_;
  mutable std::mutex authMu_;  // AuthID is read by the renaming watcher
  std::string AuthID;
  // doAuth answered the failed attempt itself (ban, CIDR, renaming).
  bool authAnswered_ = false;
  bool sslAvailable_ = false;
  bool afterTooLong_ = false;  // the next line is the rest of a too-long one
  int64_t rcptCommands_ = 0;   // RCPT commands answered in this transaction
  std::unique_ptr<common::helpers::NetReader> reader_;
  std::unique_ptr<common::helpers::BufWriter> writer_;
  std::map<std::string, CmdHandler, std::less<>> cmdMap_;
};

// What the sessions that receive message texts hold now of the budget of
// SMTP.DataMemoryLimit, in bytes; each takes it in steps of 64 KiB.
int64_t TextHeld();

// A name or parameter that holds a control byte (CR, NUL and the like):
// such text is refused rather than stored, since it would end up in the
// header of the message.
bool HasControlBytes(std::string_view s);

}  // namespace orvo::engines::mail::smtp::session
