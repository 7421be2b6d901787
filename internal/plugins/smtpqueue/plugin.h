// The delivery queue's storage: every queue row and every stored message is
// reached through Plugin, so that no engine sees the queue database. Queue is
// the plugin opened for the current pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/guarded.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/base/plugin.h"
#include "internal/types/directory.h"
#include "internal/types/imap.h"
#include "internal/types/mail.h"

namespace orvo::plugins::smtpqueue {

using common::Context;

// One page of queue rows and the number of rows matching in all pages.
struct QueueItemsPage {
  std::vector<types::QueueItem> Items;
  std::int64_t Total = 0;
};

// Rows in the queue: all of them, those never tried and those waiting for a
// retry.
struct QueueCounts {
  std::int64_t All = 0;
  std::int64_t Recent = 0;
  std::int64_t Failed = 0;
};

// Every operation is safe to call from many tasks at once; every error comes
// back traced. The operations are in alphabetical order; those the base
// interface declares are named where they would stand.
class Plugin : public base::Plugin {
 public:
  // Stores one queue row for rcpt: header (the row's own Received field),
  // then an "X-Blacklisted-At: " field when the message has block-list hits,
  // then the whole message.
  virtual orvo::Error AddMessage(const Context& ctx, const std::string& rcpt,
                                 const std::string& header, const types::QueueMessage& msg) = 0;
  // Stores the rows of several recipients of one message together: either
  // all of them are queued or none. The message is kept once for all of
  // them; each row keeps its own header, which reads back in front of it.
  struct Row {
    std::string Rcpt;
    std::string Header;
  };
  virtual orvo::Error AddMessages(const Context& ctx, const std::vector<Row>& rows,
                                  const types::QueueMessage& msg) = 0;
  // Remembers the envelope sender of a message held for premoderation; the
  // id finds it again.
  virtual orvo::Result<std::int64_t> AddModeratedMsgSender(const Context& ctx,
                                                           const std::string& sender) = 0;
  // The same with the moderator the held message goes to, so that only that
  // moderator can release it. A store that keeps no moderator records none.
  virtual orvo::Result<std::int64_t> AddModeratedMsg(const Context& ctx, const std::string& sender,
                                                     const std::string& moderator) {
    (void)moderator;
    return AddModeratedMsgSender(ctx, sender);
  }
  // Tries connection parameters (reachability, the right to create and drop
  // a table) without touching the open pool.
  virtual orvo::Error Check(const Context& ctx, const std::string& host, const std::string& db,
                            const std::string& user, const std::string& pass, std::int64_t maxConn,
                            std::int64_t port) = 0;
  // Deletes every row (all) or only the rows waiting for a retry.
  virtual orvo::Error ClearAll(const Context& ctx, bool all) = 0;
  virtual orvo::Error ClearMessage(const Context& ctx, const std::string& qId) = 0;
  virtual orvo::Error Close(const Context& ctx) = 0;
  virtual orvo::Error DeleteModeratedMsg(const Context& ctx, std::int64_t id) = 0;
  // Deletes a row whose delivery has ended, and its claim.
  virtual orvo::Error DeleteQueueItem(const Context& ctx, const std::string& qId) = 0;
  // Records the delivery of messageId to rcpt (as MarkAsSeen does) and
  // deletes the row and its claim (as DeleteQueueItem does). A store that
  // can do both at once does, so that a delivered row costs one commit.
  virtual orvo::Error DeleteDeliveredItem(const Context& ctx, const std::string& qId,
                                          const std::string& messageId, const std::string& rcpt) {
    if (auto err = MarkAsSeen(ctx, messageId, rcpt)) return err;
    return DeleteQueueItem(ctx, qId);
  }
  // Releases the claims older than the delivery time-out.
  virtual orvo::Error FinishProcess(const Context& ctx) = 0;
  // The message view of the bytes of rw (header parsed, body left in rw).
  virtual orvo::Result<std::shared_ptr<types::ImapMessage>> GetAsImapMessage(
      const Context& ctx, std::shared_ptr<types::MessageReaderWriter> rw) = 0;
  // GetDesc, GetEmptySettings of the base interface.
  // Host of the queue settings as they are now.
  virtual orvo::Result<std::string> GetHost() = 0;
  virtual orvo::Result<std::string> GetModeratedMsg(const Context& ctx, std::int64_t id) = 0;
  // The held sender of the id and its moderator (empty when none was
  // recorded).
  struct ModeratedMsg {
    std::string Sender;
    std::string Moderator;
  };
  virtual orvo::Result<ModeratedMsg> GetModeratedMsgRecord(const Context& ctx, std::int64_t id) {
    auto sender = GetModeratedMsg(ctx, id);
    if (!sender) return Fail(sender.error());
    return ModeratedMsg{*sender, ""};
  }
  // GetName of the base interface.
  virtual orvo::Result<std::shared_ptr<types::MessageReaderWriter>> GetNewMsgReaderWriter(
      const Context& ctx) = 0;
  // GetPType of the base interface.
  // The stored message of a row; none (and no error) when the row has none.
  virtual orvo::Result<std::shared_ptr<types::MessageReaderWriter>> GetQueueItemReaderWriter(
      const Context& ctx, const std::string& qId) = 0;
  // Claims the rows due for an attempt, at most MaxQueueItems, so that no
  // other run on any node takes them.
  virtual orvo::Result<std::vector<types::QueueItem>> GetQueueItems(const Context& ctx) = 0;
  virtual orvo::Result<std::shared_ptr<types::MessageReaderWriter>> GetTempReaderWriter(
      const Context& ctx) = 0;
  // Init of the base interface.
  // True when this message was delivered to rcpt within the duplicate window.
  virtual orvo::Result<bool> IsSeen(const Context& ctx, const std::string& messageId,
                                    const std::string& rcpt) = 0;
  virtual orvo::Error MarkAsSeen(const Context& ctx, const std::string& messageId,
                                 const std::string& rcpt) = 0;
  // Connects with the queue settings in force and brings the schema up to
  // date.
  virtual orvo::Error Open(const Context& ctx) = 0;
  // One page of rows by receive time, filtered by a search on sender and
  // recipient, with the number of matching rows; the rows have no Meta.
  virtual orvo::Result<QueueItemsPage> PeekQueueItems(const Context& ctx,
                                                      const types::Pagination& pagination) = 0;
  // On a failed count all three are -1, with the error.
  virtual std::pair<QueueCounts, orvo::Error> QueueStatus(const Context& ctx) = 0;
  // Makes the claims of the rows as young as a claim just made, so that no
  // run releases them while the run that made them still works the rows.
  // A plugin without claims to renew refuses.
  virtual orvo::Error RenewClaims(const Context& ctx, const std::vector<std::string>& qIds);
  virtual orvo::Error RetryAll(const Context& ctx) = 0;
  virtual orvo::Error RetryMessage(const Context& ctx, const std::string& qId) = 0;
  // Records a failed attempt and releases the row's claim.
  virtual orvo::Error UpdateQueueRetry(const Context& ctx, const std::string& qId,
                                       std::int64_t retryCount, std::int64_t lastTryTime) = 0;
};

using PluginPtr = std::shared_ptr<Plugin>;

// The queue plugin of the current pass; empty while none is open. Written
// only before the mail engines load, read by everything that queues.
extern orvo::common::AtomicShared<Plugin> Queue;

// "unsupported plugin interface": the pool's plugin of that name is no queue
// plugin.
extern const orvo::Error ErrUnsupportedPlugin;

// The queue plugin registered in the plugin pool under name (type 3); the
// pool's error (such as "plugin not found") is passed up traced.
orvo::Result<PluginPtr> GetPlugin(const Context& ctx, const std::string& name);

}  // namespace orvo::plugins::smtpqueue
