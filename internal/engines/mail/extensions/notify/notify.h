// The server's notices: plain-text messages in Russian from the notice sender
// "delivery-daemon@<mail domain>" that tell a sender a message was not
// delivered, a recipient that the mailbox is filling up, and users that they
// gained or lost access to a shared resource. Also the two questions other
// parts ask about senders: is it the notice sender, does it belong to a
// domain under migration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/types/mail.h"

namespace orvo::engines::mail::extensions::notify {

using common::Context;

extern const orvo::Error ErrEmptySender;    // "empty sender"
extern const orvo::Error ErrInvalidSender;  // "invalid sender"
extern const orvo::Error ErrInvalidRcpt;    // "invalid rcpt"

// The notice sender of a domain (empty domain: "delivery-daemon@").
std::string NoticeSender(const std::string& domain);

// The user name of the web interface's built-in administrator.
inline constexpr std::string_view AdminAccountName = "admin";

// The queued message a delivery notice is about, as the queue row has it.
// Each notice returns success without sending anything when it does not
// apply (the calendar sender, a notice sender, the null-sender placeholder,
// a migration virtual sender; a notice whose sender would have no domain;
// an external addressee while Reports.AllowNotifyExternalUsers is off).
struct notification {
  std::string id;      // the row's queue message identifier
  std::string sender;  // its envelope sender
  std::string rcpt;    // its envelope recipient
  std::shared_ptr<types::MessageMeta> meta;

  // To the sender: the recipient's mailbox is over quota.
  orvo::Error DeliveryMboxFull(const Context& ctx);
  // To the recipient: the mailbox has reached its notice threshold.
  orvo::Error DeliveryYourMboxQuotaThreshold(const Context& ctx, std::int64_t percents);
  // To the sender: the remote server refused the message for good.
  orvo::Error DeliveryRemoteSrvFail(const Context& ctx, const std::string& remoteSrv,
                                    const std::string& srvMsg);
  // To the sender: the last retry failed (the error is not shown).
  orvo::Error DeliveryRetryExceeded(const Context& ctx, const std::string& lastErr);
  // To the sender: the retries go on.
  orvo::Error DeliveryRetryThreshold(const Context& ctx, const std::string& lastErr);

 private:
  bool skipped(const Context& ctx, bool nullSenderToo) const;
  orvo::Result<std::shared_ptr<types::QueueMessage>> buildMsg(const Context& ctx,
                                                              const std::string& subject,
                                                              const std::string& body);
  orvo::Result<std::shared_ptr<types::QueueMessage>> buildMsgRealAddresses(
      const Context& ctx, const std::string& subject, const std::string& body);
  orvo::Error add2queue(const Context& ctx, const std::shared_ptr<types::QueueMessage>& msg);
  orvo::Error send(const Context& ctx, bool toRecipient, const std::string& subject,
                   const std::string& body, const std::string& logLine);
};

// Tells the users who gain or lose access to a shared resource, and the
// author of the change unless it is the administrator. accessTo is a user,
// or a group whose members of local domains are told; the author is never
// told as a recipient. perm is the access granted, empty when it is taken
// away. The first notice that cannot be submitted ends it with its error.
orvo::Error NotifySharedAccess(const Context& ctx, const std::string& domain,
                               const std::string& author, const std::string& accessTo, bool isGroup,
                               const std::string& resourceType, const std::string& resourceName,
                               const std::string& perm);

// Tells the owner of a shared folder that the administrator gave accessTo
// access to it (perm) or took it away (perm empty).
orvo::Error NotifySharedFolderOwnerAccess(const Context& ctx, const std::string& domain,
                                          const std::string& owner, const std::string& accessTo,
                                          bool isGroup, const std::string& resourceName,
                                          const std::string& perm);

// Whether sender (one RFC 5322 address) is the notice sender of a configured
// mail domain, in any letter case, or the notice sender without a domain.
bool IsDeliveryDaemon(const std::string& sender);

// Whether sender belongs to the virtual domain of a domain in migration mode
// while the server's migration mode is on.
bool IsMigrationVirtualSender(const Context& ctx, const std::string& sender);

}  // namespace orvo::engines::mail::extensions::notify
