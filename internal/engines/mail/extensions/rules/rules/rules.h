// The incoming rules: how one local delivery of a message to one recipient
// is filed. The rules of the recipient's domain run first, then the personal
// rules of the recipient's mailbox continue the same decision, which the
// mailbox layer then carries out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/engines/mail/mbox/mbox.h"
#include "internal/types/imap.h"
#include "internal/types/mail.h"

namespace orvo::engines::mail::extensions::rules::rules {

using common::Context;

// "message is nil": the queue's message view gave no message.
extern const orvo::Error ErrMessageIsNil;

// The domain's incoming rules over the delivery item (Body is the message as
// the queue delivers it, its own header lines included). The state starts as
// INBOX, stored, no copies, no flags.
orvo::Result<types::DeliveryState> GlobalRulesProcess(const Context& ctx,
                                                      const std::string& mailDomain,
                                                      const types::DeliveryItem& item);

// The mailbox's personal rules, continuing state. A state that already stops
// processing comes back unchanged, and the rules are not read.
orvo::Result<types::DeliveryState> Process(const Context& ctx, mbox::MBox& box,
                                           const types::DeliveryItem& item,
                                           types::DeliveryState state);

// Compiles one rule with the tables of the incoming rules (the domain's and
// the mailboxes' alike): the error an evaluation would fail with, none for a
// rule that can run.
orvo::Error CompileRule(const Context& ctx, const types::RuleStruct& rule);

// The spam score a scanner wrote into the message header, in the field named
// by SpamAV.SpamScoreMimeHeader: the last such field counts, cut to a whole
// number toward zero; 0 without such a field. A value that does not read as
// a number counts as no score (0): it comes from the sender and must not
// make the delivery fail.
orvo::Result<std::int64_t> headerSpamScoreToInt(const Context& ctx, types::ImapMessage& msg);

// The "date" condition compiled: the day in UTC and how the current time is
// compared with it.
struct rulesCondDate {
  std::chrono::sys_seconds start;  // 00:00:00 UTC of the day
  std::chrono::sys_seconds end;    // 23:59:59 UTC of the day
  enum class Op { Equal, AtOrAfter, AtOrBefore } op = Op::Equal;
  bool Holds(std::chrono::system_clock::time_point now) const;
};
// Exactly the operator and the date ("2024-05-07", the day also in one digit
// and after one space); the date is read before the operator.
orvo::Result<rulesCondDate> CompileDate(const std::vector<std::string>& args);

}  // namespace orvo::engines::mail::extensions::rules::rules
