// The SMTP queue on PostgreSQL: one row per recipient in smtp_queue with the
// lines of its own (its Received field), the message stored once for all its
// rows in queue_payload (it goes with the last of them), claims of queue runs
// in in_progress, deliveries already made in id_rcpt_map and premoderation
// senders in moderated_messages.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/guarded.h"
#include "internal/plugins/base/plugin.h"
#include "internal/plugins/smtpqueue/plugin.h"
#include "internal/plugins/smtpqueue/settings.h"

namespace orvo::plugins::smtpqueue::pgsql {

namespace pgpool = common::dbi::pgpool;

inline constexpr std::string_view PluginName = "pgsqlSmtpQueue";
inline constexpr std::string_view PluginDesc = "PostgreSQL smtp queue";

// "previous reconnect attempt failed. waiting reconnect timeout"
extern const orvo::Error ErrReconnectWait;
// "smtp queue is not open": an administration call before Open.
extern const orvo::Error ErrNotOpen;
// "no smtp queue settings": the settings tree holds no queue parameters of
// this plugin.
extern const orvo::Error ErrNoSettings;

// The connection of the plugin for the parameters: keyword parameters (never
// a URL with the password in it), TLS when the server offers it.
pgpool::Config PoolConfig(const ConnParams& p, int maxConns, int minConns);

class pgsqlQ
    : public base::NamedPlugin<smtpqueue::Plugin, PluginName, PluginDesc, base::TypeSmtpQueue> {
 public:
  orvo::Error AddMessage(const Context& ctx, const std::string& rcpt, const std::string& header,
                         const types::QueueMessage& msg) override;
  orvo::Error AddMessages(const Context& ctx, const std::vector<Row>& rows,
                          const types::QueueMessage& msg) override;
  orvo::Result<std::int64_t> AddModeratedMsgSender(const Context& ctx,
                                                   const std::string& sender) override;
  orvo::Result<std::int64_t> AddModeratedMsg(const Context& ctx, const std::string& sender,
                                             const std::string& moderator) override;
  orvo::Error Check(const Context& ctx, const std::string& host, const std::string& db,
                    const std::string& user, const std::string& pass, std::int64_t maxConn,
                    std::int64_t port) override;
  orvo::Error ClearAll(const Context& ctx, bool all) override;
  orvo::Error ClearMessage(const Context& ctx, const std::string& qId) override;
  orvo::Error Close(const Context& ctx) override;
  orvo::Error DeleteModeratedMsg(const Context& ctx, std::int64_t id) override;
  orvo::Error DeleteQueueItem(const Context& ctx, const std::string& qId) override;
  orvo::Error DeleteDeliveredItem(const Context& ctx, const std::string& qId,
                                  const std::string& messageId, const std::string& rcpt) override;
  orvo::Error FinishProcess(const Context& ctx) override;
  orvo::Result<std::shared_ptr<types::ImapMessage>> GetAsImapMessage(
      const Context& ctx, std::shared_ptr<types::MessageReaderWriter> rw) override;
  // A new ConnParams of smtpqueue with the default connection values.
  std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() override;
  orvo::Result<std::string> GetHost() override;
  orvo::Result<std::string> GetModeratedMsg(const Context& ctx, std::int64_t id) override;
  orvo::Result<ModeratedMsg> GetModeratedMsgRecord(const Context& ctx, std::int64_t id) override;
  orvo::Result<std::shared_ptr<types::MessageReaderWriter>> GetNewMsgReaderWriter(
      const Context& ctx) override;
  orvo::Result<std::shared_ptr<types::MessageReaderWriter>> GetQueueItemReaderWriter(
      const Context& ctx, const std::string& qId) override;
  orvo::Result<std::vector<types::QueueItem>> GetQueueItems(const Context& ctx) override;
  orvo::Result<std::shared_ptr<types::MessageReaderWriter>> GetTempReaderWriter(
      const Context& ctx) override;
  bool Init(const Context& ctx) override;
  orvo::Result<bool> IsSeen(const Context& ctx, const std::string& messageId,
                            const std::string& rcpt) override;
  orvo::Error MarkAsSeen(const Context& ctx, const std::string& messageId,
                         const std::string& rcpt) override;
  orvo::Error Open(const Context& ctx) override;
  orvo::Result<QueueItemsPage> PeekQueueItems(const Context& ctx,
                                              const types::Pagination& pagination) override;
  std::pair<QueueCounts, orvo::Error> QueueStatus(const Context& ctx) override;
  orvo::Error RenewClaims(const Context& ctx, const std::vector<std::string>& qIds) override;
  orvo::Error RetryAll(const Context& ctx) override;
  orvo::Error RetryMessage(const Context& ctx, const std::string& qId) override;
  orvo::Error UpdateQueueRetry(const Context& ctx, const std::string& qId, std::int64_t retryCount,
                               std::int64_t lastTryTime) override;

  // The current pool, or none before Open.
  std::shared_ptr<pgpool::Pool> GetPool() const { return pool.load(); }

 protected:
  // The connection check: the pool answers, or is rebuilt (at most once per
  // reconnectAfter after a failed attempt).
  orvo::Error ping(const Context& ctx);
  // Replaces the pool by a new one from connString and migrates the schema.
  // Under reconnectMutex.
  orvo::Error connect(const Context& ctx);
  orvo::Result<std::shared_ptr<pgpool::Pool>> currentPool() const;
  // The queue parameters of the settings tree as they are now.
  orvo::Result<std::shared_ptr<ConnParams>> settings() const;

  orvo::common::AtomicShared<pgpool::Pool> pool;
  // Kept by Open for every reconnection.
  pgpool::Config connString;
  // This node's identifier, the queue rows it takes are marked with it.
  std::string nodeId;
  // Guards the pool and the bad-connection mark during a connection check.
  std::mutex reconnectMutex;
  bool badConnection = false;
  std::chrono::steady_clock::time_point badConnectionLastTime;
  std::chrono::steady_clock::duration reconnectAfter{};
};

// A new, empty plugin object.
std::shared_ptr<pgsqlQ> GetPlugin();

}  // namespace orvo::plugins::smtpqueue::pgsql
