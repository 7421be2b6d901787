// Data migrations: rewrites of what the store derives from a message
// (envelope, sort data) for messages stored by an older server. Each data
// version is one step over every mailbox of a domain; a message records the
// version that handled it and each storage database the last version that
// completed, so a run that stopped is resumed by the next one. Runs start in
// the background after a mailbox has been opened, one per domain on a node
// and one in the whole cluster at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "internal/common/context.h"
#include "internal/common/task.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"

namespace orvo::plugins::mailstorage::pgsql2::datamigrate {

using common::Context;
using Time = std::chrono::system_clock::time_point;

// One data version's rewrite over the mailboxes of a domain.
using Step = std::function<orvo::Error(const Context& ctx, pool::Pool& pools,
                                       const std::string& domain, std::int64_t version)>;

// The data version of messages stored now: the highest registered version.
// Appends stamp new messages with it and compute its data themselves.
inline constexpr std::int64_t LatestDataVersion = 2;

orvo::Error RepairEnvelope(const Context& ctx, pool::Pool& pools, const std::string& domain,
                           std::int64_t version);
orvo::Error FillMsgSortData(const Context& ctx, pool::Pool& pools, const std::string& domain,
                            std::int64_t version);

// The registered versions and their steps.
std::map<std::int64_t, Step> Registry();

class Migrator {
 public:
  // With the registered steps. owner is the context the plugin was started
  // with: its root (or owner itself when it has none) carries the runs
  // triggered from a context that does not know the pass's root.
  explicit Migrator(const Context& owner);
  // With other steps and another latest version (tests).
  Migrator(const Context& owner, std::map<std::int64_t, Step> steps, std::int64_t latest,
           common::Clock::duration startDelay = std::chrono::seconds(1));
  // Ends the runs that work under the owner's root and waits for all runs.
  ~Migrator();

  // Starts a run for the domain in a task of its own when one is due; the
  // run works under the pass's root context found from ctx, or under the
  // owner's when ctx carries none. Never fails.
  orvo::Error Do(const Context& ctx, std::shared_ptr<pool::Pool> pools, const std::string& domain);
  // Waits for the runs started so far.
  void Wait();

 private:
  void run(const Context& ctx, const std::shared_ptr<pool::Pool>& pools, const std::string& domain);
  std::optional<std::int64_t> knownVersion(const std::string& domain);
  void setKnownVersion(const std::string& domain, std::int64_t v);

  const std::map<std::int64_t, Step> steps;
  const std::int64_t latest;
  const common::Clock::duration startDelay;
  // The owner's root, cancelled when the migrator goes.
  std::pair<Context, common::CancelFunc> own;

  std::mutex versionsMx;
  std::map<std::string, std::int64_t> dbVersions;
  // The domains with a run going on in this process.
  std::mutex locksMx;
  std::set<std::string> locks;
  common::TaskGroup tasks;
};

// The date of a Date header written exactly as "Tue, 05 Mar 2024 10:11:12
// +0300" (two-digit day, numeric zone, nothing after it); none otherwise.
std::optional<Time> ParseSortDate(std::string_view text);

// The statements of the steps. "sh_fol" and the empty prefix name the
// domain's main database.
orvo::Result<std::int64_t> GetDataVersion(const Context& ctx, pool::Pool& pools,
                                          const std::string& domain);
orvo::Error SetDataVersion(const Context& ctx, pool::Pool& pools, const std::string& domain,
                           std::int64_t version);
orvo::Result<std::vector<std::string>> GetPrefixes(const Context& ctx, pool::Pool& pools,
                                                   const std::string& domain);
// Whether the prefix's message table is in the database.
orvo::Result<bool> HasMessageTable(const Context& ctx, const pool::DbPool& db,
                                   const std::string& prefix);
orvo::Result<std::int64_t> GetUnmigratedMsgCount(const Context& ctx, pool::Pool& pools,
                                                 const std::string& domain,
                                                 const std::string& prefix, std::int64_t version);
orvo::Result<std::vector<std::int64_t>> GetUnmigratedMsgIDs(const Context& ctx, pool::Pool& pools,
                                                            const std::string& domain,
                                                            const std::string& prefix,
                                                            std::int64_t version);
// Empty when the message has no payload.
orvo::Result<std::string> GetDirtyEnvelopeMsgPayload(const Context& ctx, pool::Pool& pools,
                                                     const std::string& domain,
                                                     const std::string& prefix, std::int64_t id);
orvo::Error StoreNewEnvelope(const Context& ctx, pool::Pool& pools, const std::string& domain,
                             const std::string& prefix, std::int64_t id, std::int64_t version,
                             const std::string& envelope);
struct RawSortData {
  Time Date;
  std::string Subject;  // raw values of the first top-level headers; empty when missing
  std::string DateHeader;
};
// None when the message is gone.
orvo::Result<std::optional<RawSortData>> GetRawMsgSortData(const Context& ctx, pool::Pool& pools,
                                                           const std::string& domain,
                                                           const std::string& prefix,
                                                           std::int64_t id);
orvo::Error StoreMsgSortData(const Context& ctx, pool::Pool& pools, const std::string& domain,
                             const std::string& prefix, std::int64_t id, std::int64_t version,
                             const std::string& subject, Time date);

}  // namespace orvo::plugins::mailstorage::pgsql2::datamigrate
