// The outgoing rules of a mail domain: every message whose envelope sender
// belongs to a local domain passes them before it is queued, whether it came
// in over SMTP or the server made it. They may rewrite sender, recipients
// and header, add text to the message, decide per recipient whether it may
// go there, hold the message for a moderator, name a smart host for its
// remote delivery and answer the sender with a notice.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/rawmessage/header.h"
#include "internal/common/trace/error.h"
#include "internal/types/mail.h"

namespace orvo::engines::mail::extensions::rules::outgoing_rules {

using common::Context;

// Why a recipient may or may not be sent to, per reason ("any", "external",
// "groups", "in_groups", "external_count", "internal_count"): the last rule
// that decided under that reason.
struct rejectInfo {
  bool Reject = false;
  std::string RuleName;
};

// One recipient as the message arrived with it; rcpt is emptied when the
// recipient is blocked.
struct rejectData {
  std::string rcpt;
  std::map<std::string, rejectInfo> reject;
};

// The working state the actions of every matching rule of one evaluation
// write into.
struct actionResult {
  std::vector<rejectData> reject;
  std::string smartHost;
  std::string premoderation;
  std::string modifiedSender;
  std::vector<std::string> modifiedRecepients;
  std::string moderatedMsgSender;
  std::string response;
  bool anyActionProcessed = false;
  common::rawmessage::Header modifiedHeaders;
};

// What an evaluation decided.
struct RulesResult {
  // Queue nothing of the message.
  bool discard = false;
  // A notice to the sender, to be queued before the message; null when none.
  std::shared_ptr<types::QueueMessage> response;
  // For Meta.SmartHost and Meta.ModeratedMsgSender of the message.
  std::string smartHost;
  std::string moderatedMsgSender;
};

// Runs the outgoing rules of mailDomain (the sender's domain) on info, which
// is changed in place. sid names the evaluation in the log lines (the SMTP
// session, or a fresh identifier). moderatedMsgSender is empty, or the
// author of a held message that its moderator has released: the sender
// becomes that author and the message is not held again. On an error the
// caller queues nothing; changes the add-text actions made to the body stay.
orvo::Result<RulesResult> GlobalRulesProcess(const Context& ctx, const std::string& sid,
                                             const std::string& mailDomain,
                                             types::QueueMessage& info,
                                             const std::string& moderatedMsgSender);

// Submits a message the server made itself: for a sender of a local domain
// through that domain's outgoing rules (Meta.SmartHost and
// Meta.ModeratedMsgSender are set from them, a notice is queued first), then
// into the queue with AddToQueue. A sender of another domain is queued
// unchanged.
orvo::Error ProcessAndSendMessage(const Context& ctx, types::QueueMessage& msg);

// A release of a held message found in a received message's Subject.
struct ModeratedRelease {
  std::int64_t number = 0;  // 0: no release
  std::string sender;       // the author of the held message
};

// Looks for the premoderation tag that closes the Subject of header. A
// number is a release only when the store holds it and releaser (the
// envelope sender of the received message) is the moderator the held
// message went to; otherwise the message is an ordinary one of its sender
// (number 0). Errors are those of the store other than an unknown number.
orvo::Result<ModeratedRelease> TryGetModeratedMsgSender(const Context& ctx,
                                                        const common::rawmessage::Header& header,
                                                        const std::string& releaser);

// The header lines of a queued message as they are to be delivered:
// moderatedMsgSender empty leaves them; a held message's number tags the
// Subject; a released message's author replaces From and the tag is cut.
std::string TransformModeratedMsgHeaders(std::string_view moderatedMsgSender,
                                         std::string_view header);

// The relay of Meta.SmartHost ("user:pass@host:port", the credentials and
// the port optional); none for an empty text.
std::optional<types::SmartHost> TryGetSmartHost(std::string_view smartHost);

// Compiles one rule with the tables of the outgoing rules: the error an
// evaluation would fail with, none for a rule that can run.
orvo::Error CompileRule(const Context& ctx, const types::RuleStruct& rule);

// "the smart host is not [user:password@]host[:port]"
extern const orvo::Error ErrBadSmartHost;
// Whether a smart-host text reads as one relay the way delivery reads it:
// at most one "@", credentials as "user:password", a host, and a port that
// is a number from 1 to 65535 when one is given.
orvo::Error CheckSmartHost(std::string_view smartHost);

// The text with an empty password ("user:@host:port"), so that it can be
// shown; a text without credentials as it is.
std::string SmartHostWithoutPassword(std::string_view smartHost);
// The posted text with the stored one's password when the posted one has an
// empty password and the same user and host as the stored one.
std::string SmartHostKeepPassword(std::string_view posted, std::string_view stored);

// The smart host text without its credentials, for log lines.
std::string SmartHostForLog(std::string_view smartHost);

}  // namespace orvo::engines::mail::extensions::rules::outgoing_rules
