// Moving a mailbox's table set to another storage database of its domain:
// every table copied into the target in one transaction, the registry
// pointed at the target, the source dropped. Writers of the source wait
// for the whole move, so nothing delivered meanwhile is left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/plugins/settingsdb/plugin.h"

namespace orvo::plugins::mailstorage::pgsql2::admin {

using common::Context;

// "can't change to the same conn".
extern const orvo::Error ErrSameConn;
// "Stopped on demand".
extern const orvo::Error ErrStoppedOnDemand;

// One table of the copy.
struct Step {
  std::string canonicalTableName;
  std::string fields;   // comma-separated, used in the select and the insert
  std::string idField;  // the serial column, empty without one
};

// The fourteen tables of a mailbox, in the order they are copied.
const std::vector<Step>& transferMboxSteps();

// The rows read and not yet written.
struct batch {
  std::vector<std::vector<common::dbi::gq::Value>> rows;
  std::size_t bytes = 0;
};

// The VALUES list of an insert of the rows, numbered from $1, and its
// parameters in the same order.
std::pair<std::string, std::vector<common::dbi::gq::Value>> buildValues(
    const std::vector<std::vector<common::dbi::gq::Value>>& rows);

// Whether the move has been stopped on demand since it started.
using StopCheck = std::function<bool()>;

struct mboxTransfer {
  std::vector<Step> transferSteps;
  std::string newAccessKey, domain, prefix;
  pool::DbPool mainConn, srcConn, dstConn;
  settingsdb::SetProgressFunc setProgress;
  StopCheck stopped;
  // Told once the registry names the new database, before the source goes:
  // a session routed by a stale answer after that would make the mailbox
  // anew, empty, in the old database.
  std::function<void()> keyChanged;

  orvo::Error Do(const Context& ctx);
};

// Copies one table into the target transaction; the inserts that wrote it
// are counted in inserts, when given.
orvo::Error copyStep(const Context& ctx, const Step& step, const std::string& prefix,
                     const pool::DbPool& srcConn, common::dbi::pgpool::Tx& dstTx,
                     int* inserts = nullptr);

// Makes a fresh, fully migrated table set of the prefix in dst, dropping
// whatever it held there before.
orvo::Error PrepareTarget(const Context& ctx, const pool::DbPool& dst, const std::string& prefix);

// Moves the mailbox of the prefix to the database of newAccessKey (the
// main one when no database has it).
orvo::Error ChangeStorage(const Context& ctx, pool::Pool& p, const std::string& domain,
                          const std::string& prefix, const std::string& newAccessKey,
                          const settingsdb::SetProgressFunc& setProgress, const StopCheck& stopped);

}  // namespace orvo::plugins::mailstorage::pgsql2::admin
