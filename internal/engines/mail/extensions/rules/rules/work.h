// What the conditions and actions of the incoming rules see of one delivery;
// shared by the files of this package only.
#pragma once

#include <memory>
#include <string>

#include "internal/engines/mail/extensions/rules/rules.h"
#include "internal/engines/mail/extensions/rules/rules/rules.h"

namespace orvo::engines::mail::extensions::rules::rules {

// What the conditions look at.
struct Subject {
  const types::DeliveryItem& item;
  types::ImapMessage& msg;
};

// What the actions work on. box is null for the domain's rules; domain is
// the recipient's mail domain.
struct Work {
  mbox::MBox* box;
  std::string domain;
  const types::DeliveryItem& item;
  types::ImapMessage& msg;
  types::DeliveryState& state;

  // The action's log line: per mailbox, or per recipient for the domain's
  // rules.
  void Info(const std::string& text) const;
  void Warn(const std::string& text) const;
};

// The queue's view of the delivered bytes; "message is nil" when it gives
// none.
orvo::Result<std::shared_ptr<types::ImapMessage>> ParseMessage(const Context& ctx,
                                                               const types::DeliveryItem& item);
// Closes a parsed message; a failure only goes to the debug log.
void CloseMessage(types::ImapMessage& msg);

extern const orvo::Error ErrInvalidEmail;     // "invalid email"
extern const orvo::Error ErrRcptListIsEmpty;  // "rcpt list is empty"

// The actions that send: the message on to an address instead of storing
// it, a copy of it to an address, an automatic reply to its sender.
orvo::Error redirectTo(const Context& ctx, Work& w, const Args& a);
orvo::Error copyTo(const Context& ctx, Work& w, const Args& a);
orvo::Error replyMsg(const Context& ctx, Work& w, const Args& a);

}  // namespace orvo::engines::mail::extensions::rules::rules
