// The delivery queue engine: it opens the queue plugin of the pass and runs
// the queue loop. Every tick, and at once when this node has just queued
// rows, a queue run (never two at a time) claims the due rows, works them
// with a bounded number of workers (duplicate check, header preparation,
// local or remote delivery) and applies each outcome to its row: removal,
// retry bookkeeping, notices.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/lmtp/lmtp.h"
#include "internal/common/task.h"
#include "internal/common/trace/error.h"
#include "internal/engines/engine.h"
#include "internal/types/mail.h"

namespace orvo::common::smtp {
class Auth;
class Client;
}  // namespace orvo::common::smtp

namespace orvo::engines::mail::queue {

using common::Context;

// The outcomes of processing one row, compared by identity.
extern const orvo::Error ErrQueueDeliveryFailed;          // temporary
extern const orvo::Error ErrQueueDuplicate;               // duplicate
extern const orvo::Error ErrQueueQuotaExceeded;           // final
extern const orvo::Error ErrQueueRejectedByRule;          // final
extern const orvo::Error ErrQueueRetryTimeNotReached;     // not due
extern const orvo::Error ErrQueueSendmailFailed;          // temporary
extern const orvo::Error ErrQueueSendmailPermanentError;  // final

// The message a delivery notice is about, taken from its queue row.
struct Notice {
  std::string ID;
  std::string Sender;
  std::string Rcpt;
  std::shared_ptr<types::MessageMeta> Meta;
};

// The notice to the sender of a message a remote server refused for good:
// the server as "host [address]" and its message as "(code) text".
using RemoteFailNotice = std::function<orvo::Error(
    const Context&, const Notice&, const std::string& remoteSrv, const std::string& srvMsg)>;

// How long an SMTP session of remote delivery stays open for further
// messages to the same host.
struct SessionLimits {
  // Messages one session carries before it is ended.
  std::size_t MaxMessages = 100;
  // Time from the opening of a session after which it takes no further
  // message.
  common::Clock::duration MaxAge = std::chrono::minutes(5);
  // Time a session waits unused for the next message before it is ended.
  common::Clock::duration Idle = std::chrono::seconds(2);
};

// The open SMTP sessions of remote delivery between two messages, by
// destination (address, host name, the way in). A session is taken by one
// delivery at a time and put back after it; sessions idle for longer than
// the limit are ended with QUIT by a thread of the cache's own.
class SessionCache {
 public:
  struct Session {
    std::unique_ptr<common::smtp::Client> Client;
    // Messages it has carried.
    std::size_t Used = 0;
    common::Clock::time_point Opened;
  };

  explicit SessionCache(SessionLimits limits = {});
  ~SessionCache();
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;

  const SessionLimits& Limits() const { return limits_; }
  // The session put back last for key that may still carry a message.
  std::optional<Session> Take(const std::string& key);
  // Keeps the session for the next message to key, or ends it when it has
  // reached its limits.
  void Put(const std::string& key, Session s);
  // Ends every session kept.
  void CloseAll();
  // Sessions kept now.
  std::size_t Size();

 private:
  struct Kept {
    Session s;
    common::Clock::time_point idleSince;
  };
  bool spent(const Session& s, common::Clock::time_point now) const;
  void reap(std::stop_token stop);

  const SessionLimits limits_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::multimap<std::string, Kept> kept_;
  std::uint64_t puts_ = 0;
  std::jthread reaper_;
};

// How the engine reaches its neighbours, and its pace. The defaults are the
// server's; tests shorten the times.
struct Options {
  // Time between two ticks of the queue loop.
  std::chrono::steady_clock::duration Tick = std::chrono::seconds(10);
  // Bounds of one LMTP transaction; a run's deadline bounds it as well.
  common::lmtp::Timeouts Lmtp;

  // Delivery notices (the server's: queued from the notice sender); an
  // empty function sends nothing.
  std::function<orvo::Error(const Context&, const Notice&, const std::string&lastError)>
      RetryThreshold, RetryExceeded;
  std::function<orvo::Error(const Context&, const Notice&)> MboxFull;
  std::function<orvo::Error(const Context&, const Notice&, std::int64_t percent)> QuotaThreshold;

  // Delivery of a remote recipient's message, through the smart host when
  // the row names one; empty: none is possible here, and the row takes the
  // temporary-failure road.
  std::function<orvo::Error(const Context&, types::DeliveryItem&,
                            const std::optional<types::SmartHost>&)>
      Remote;
  // The sessions Remote keeps open between messages (the default options'
  // own); ended when the queue loop stops.
  std::shared_ptr<SessionCache> Sessions;
};

// The default options: the server's notices and remote delivery over SMTP.
Options DefaultOptions();

// Remote delivery of a prepared item: to the migration peers of the
// recipient's domain, the smart host (sh, else the sender domain's own) or
// the MX hosts, DKIM-signed when the sender's domain has a key. A 5xx reply
// gives ErrQueueSendmailPermanentError after the notice; every other
// failure is returned as it is (temporary), the end of the context's time
// as "deadline exceeded".
// With sessions, an open session to the same host carries the message
// when there is one, and the session is kept for the next.
orvo::Error smtpSendMsg(const Context& ctx, types::DeliveryItem& item,
                        const std::optional<types::SmartHost>& sh, const RemoteFailNotice& notice,
                        SessionCache* sessions = nullptr);
// One SMTP transaction to addr ("ip:port", "[ipv6]:port") for the message:
// STARTTLS when offered (the certificate checked against remoteHost only
// for a smart host), auth when given; the server's reply to the data.
// With sessions, a kept session of the same destination (authKey tells
// the credentials apart) is reset and used first, a new one when it has
// gone; the session is kept afterwards instead of being ended.
orvo::Result<std::string> sendMail(const Context& ctx, const std::string& addr,
                                   const std::shared_ptr<common::smtp::Auth>& auth,
                                   const std::string& from, const std::string& to,
                                   std::string_view msg, const std::string& remoteHost,
                                   bool smartHost, SessionCache* sessions = nullptr,
                                   std::string_view authKey = {});

// Empties the queue holder, then, with a settings database open and queue
// settings that name a plugin, opens that plugin of the pool and publishes
// it. When the plugin cannot be found or opened the error is returned and
// the holder stays empty.
orvo::Error OpenQueue(const Context& ctx);

class Engine : public engines::Engine {
 public:
  Engine();
  explicit Engine(Options opts);
  ~Engine() override;

  // Opens the queue plugin and starts the queue loop; without a settings
  // database or queue settings it starts nothing and succeeds.
  orvo::Error Load(const Context& ctx) override;
  // Returns once the loop has stopped (the active run has ended).
  void WaitExit() override;
  // True from the start of the loop until it has stopped.
  bool Active() const { return active_.load(); }
  // Ticks the loop has seen and runs it started so far.
  std::int64_t Ticks() const { return ticks_.load(); }
  std::int64_t Runs() const { return runs_.load(); }

 private:
  void loop(const Context& ctx);

  std::shared_ptr<const Options> opts_;
  std::atomic<bool> active_{false};
  std::atomic<std::int64_t> ticks_{0};
  std::atomic<std::int64_t> runs_{0};
  common::TaskGroup tasks_;
};

// One queue run under ctx (the run context): claims the due rows, works
// them and releases stale claims.
// What one run did: the rows it claimed, and those whose outcome it wrote
// (removed or set for a later retry).
struct RunReport {
  std::size_t Taken = 0;
  std::size_t Settled = 0;
};
orvo::Error ProcessQueue(const Context& ctx, const Options& opts, RunReport* report = nullptr);

// What processing one row gave: the outcome and the key under which the
// delivery is recorded for duplicate detection (empty when processing
// stopped before the header was read).
struct Processed {
  orvo::Error Outcome;
  std::string Key;
};
Processed ProcessMsg(const Context& ctx, const types::QueueItem& item,
                     const std::vector<std::int64_t>& retries, const Options& opts);

// Local delivery of a prepared item into the mailbox of owner, or over LMTP.
orvo::Error DeliverMsg(const Context& ctx, types::DeliveryItem& item, const std::string& owner,
                       const Options& opts);

// The message as a local recipient receives it: fresh Return-Path,
// Envelope-to and Delivery-date fields, the stored header without those
// fields and Delivered-To, a Message-ID with the queue identifier when it
// had none, then the rest. Exposed for tests.
struct Prepared {
  // The edited header, without the fresh fields.
  std::string Header;
  // From the empty line after the header on (the whole message when it has
  // no header).
  std::string Rest;
  // The first Message-ID value as the duplicate key, or the queue
  // identifier when there is none.
  std::string Key;
  bool HasMessageID = false;
};
// moderatedMsgSender: the premoderation mark of the row's metadata, which
// edits the header before the delivery fields go.
Prepared PrepareHeader(const std::string& message, const std::string& mid,
                       const std::string& moderatedMsgSender = {});
std::string LocalBody(const Prepared& p, const std::string& sender, const std::string& rcpt,
                      const std::string& date);

}  // namespace orvo::engines::mail::queue
