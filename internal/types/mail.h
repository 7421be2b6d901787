// Records of the mail path (a message handed to the queue, its metadata, a
// queue row, one delivery, what the rules decided), the rule record, the
// smart host, the block-list hit and the message file interface.
#pragma once

#include <boost/describe.hpp>

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/jsoncodec/fields.h"
#include "internal/common/rawmessage/io.h"
#include "internal/common/rawmessage/message_file.h"
#include "internal/common/trace/error.h"

namespace orvo::types {

class Payload;

// Delivery metadata kept with every queue row; stored as JSON in the queue
// database, so its keys are a stored format.
struct MessageMeta {
  bool IsReply = false;
  std::string SmartHost;
  std::string ModeratedMsgSender;
  bool IsCalendarSender = false;
  // The recipients as the client addressed them, before aliases were
  // expanded; null when none.
  std::optional<std::vector<std::string>> OriginalRecipients;
};
BOOST_DESCRIBE_STRUCT(MessageMeta, (),
                      (IsReply, SmartHost, ModeratedMsgSender, IsCalendarSender,
                       OriginalRecipients))
ORVO_FIELDS(MessageMeta, {"IsReply", "is_reply", "", common::jsoncodec::OmitEmpty})

// A message accepted by the SMTP receiver (or made by the server itself) and
// handed to the queue. Carried in memory only.
struct QueueMessage {
  std::shared_ptr<types::Payload> Payload;
  std::string IP;
  std::string Helo;
  std::string SenderEmail;
  std::vector<std::string> Recipients;
  bool TLS = false;
  bool Auth = false;  // the client had logged in
  std::string ID;
  std::vector<std::string> ListedAt;
  std::shared_ptr<MessageMeta> Meta;
};

// One row of the SMTP queue, one per recipient.
struct QueueItem {
  std::string QId;
  std::int64_t RetryCount = 0;
  std::int64_t LastTryTimestamp = 0;  // Unix seconds
  std::string MessageId;
  std::string Helo;
  std::string Ip;
  bool Tls = false;
  std::int64_t RecvTimestamp = 0;  // Unix seconds
  std::string SenderEmail;
  std::string RcptEmail;
  std::shared_ptr<MessageMeta> Meta;
};
BOOST_DESCRIBE_STRUCT(QueueItem, (),
                      (QId, RetryCount, LastTryTimestamp, MessageId, Helo, Ip, Tls, RecvTimestamp,
                       SenderEmail, RcptEmail, Meta))
ORVO_FIELDS(QueueItem, {"QId", "", "id"}, {"RetryCount", "", "retry_count"},
            {"LastTryTimestamp", "", "last_try_time"}, {"MessageId", "", "message_id"},
            {"Helo", "", "helo"}, {"Ip", "", "ip"}, {"Tls", "", "tls"},
            {"RecvTimestamp", "", "recv_time"}, {"SenderEmail", "", "sender_email"},
            {"RcptEmail", "", "rcpt_email"}, {"Meta", "", "meta"})

// A message file being written or read (in memory, in the queue database or
// in the message store).
using MessageReaderWriter = common::rawmessage::MessageReaderWriter;

// One message delivery to one recipient, handed by the queue to the rules
// and to mailbox delivery. Carried in memory only.
struct DeliveryItem {
  std::string MID;
  std::string Helo;
  std::string IP;
  bool TLS = false;
  std::string Sender;
  std::string Rcpt;
  std::shared_ptr<MessageReaderWriter> MsgRW;
  std::string Body;  // the message bytes
  std::shared_ptr<MessageMeta> Meta;
};

// What rule processing decided for one local delivery. The zero record is
// not the starting point of the rules; that one comes from NewDeliveryState.
struct DeliveryState {
  std::string DestDir;
  std::vector<std::string> CopyToDir;
  std::vector<std::string> AddFlags;
  bool Store = false;
  bool Redirected = false;
  bool StopProcess = false;
};
BOOST_DESCRIBE_STRUCT(DeliveryState, (),
                      (DestDir, CopyToDir, AddFlags, Store, Redirected, StopProcess))

// Destination INBOX, no copies, no flags, stored.
DeliveryState NewDeliveryState();

// An outgoing relay.
struct SmartHost {
  std::string Host;
  std::int64_t Port = 0;
  std::string User;
  std::string Pass;
};
BOOST_DESCRIBE_STRUCT(SmartHost, (), (Host, Port, User, Pass))

// How the conditions of a rule combine, and the conditions themselves: each a
// list of texts, its name first, then its arguments.
struct RuleConditionStruct {
  std::string Op;
  std::vector<std::vector<std::string>> Conditions;
};
BOOST_DESCRIBE_STRUCT(RuleConditionStruct, (), (Op, Conditions))

struct RuleActionStruct {
  std::vector<std::vector<std::string>> Actions;
};
BOOST_DESCRIBE_STRUCT(RuleActionStruct, (), (Actions))

// One mail rule, shared by the address, outgoing and incoming rules and
// stored as JSON; a rule without condition or action has null there.
struct RuleStruct {
  std::string Name;
  bool Disabled = false;
  std::shared_ptr<RuleConditionStruct> Condition;
  std::shared_ptr<RuleActionStruct> Action;
};
BOOST_DESCRIBE_STRUCT(RuleStruct, (), (Name, Disabled, Condition, Action))

// One block-list hit.
// The parameter of a message buffer (Params) that hands an append the
// user's quota in KiB (std::int64_t): the store tests it again together with
// the insert, so that appends running at once obey it as if one after the
// other.
inline constexpr const char* kAppendQuotaKiB = "append_quota_kib";

}  // namespace orvo::types
