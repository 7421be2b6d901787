// The queue entry: every message the server delivers enters the delivery
// queue here, as one queue row per recipient, each stored copy beginning with
// a Received field of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/common/channel.h"
#include "internal/common/context.h"
#include "internal/common/helpers/sets/sets.h"
#include "internal/common/trace/error.h"
#include "internal/types/mail.h"
#include "internal/types/payload.h"

namespace orvo::engines::mail::queue::message {

using types::DeliveryItem;
using types::MessageMeta;
using types::QueueMessage;

// "no smtp queue is open": AddToQueue without a queue plugin of the pass.
extern const orvo::Error ErrNoQueue;

// A queue message over payload (which must outlive AddToQueue) with a new
// queue message identifier "<32 hex digits>@<Srv.ServerName>", the sender and
// the recipients lower-cased, and an empty MessageMeta. The error is always
// empty; callers check it all the same.
orvo::Result<std::shared_ptr<QueueMessage>> NewMessage(
    std::shared_ptr<types::Payload> payload, const std::string& ip, const std::string& helo,
    const std::string& sender, bool tls, const common::helpers::sets::Set<std::string>& rcpts,
    const std::vector<std::string>& listedAt);

// The Received field of one row: who handed the message over, to whom, when
// (date as RFC 5322 writes it), ending in CRLF.
std::string ReceivedField(const QueueMessage& msg, const std::string& serverName,
                          const std::string& rcpt, const std::string& date);

// Stores the message through the open queue plugin, one row per recipient
// whose mailbox is not archived, all rows in one transaction: either every
// row is queued or none is. ctx bounds the database work.
orvo::Error AddToQueue(const common::Context& ctx, const QueueMessage& msg);

// Holds a mark while rows queued by this process have not been looked at by
// its queue loop: every successful AddToQueue leaves one (one at most waits),
// the loop takes it and runs the queue without waiting for its next tick.
common::Channel<char>& Queued();

}  // namespace orvo::engines::mail::queue::message
