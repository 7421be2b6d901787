// Renaming a mailbox, or every mailbox of a domain: the objects of a
// mailbox's table prefix (tables, indexes, constraints, functions and
// procedures) take the prefix of the new address, and the domain's global
// tables follow the new address.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/trace/error.h"
#include "internal/common/ttlcache/ttlcache.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"

namespace orvo::plugins::mailstorage::pgsql2::admin {

using common::Context;
using InboxDefaultsCache = common::ttlcache::Cache<std::string, bool>;

// "Artefacts from previous rename detected".
extern const orvo::Error ErrRenameArtefacts;

// The objects of one prefix in one database.
struct renameData {
  std::vector<std::string> TablesToRename;
  std::vector<std::string> IndexesToRename;
  std::map<std::string, std::string> FunctionsToRename;    // name -> definition
  std::map<std::string, std::string> ProceduresToRename;   // name -> definition
  std::map<std::string, std::string> ConstraintsToRename;  // constraint -> its table
  // A trigger keeps its name when its table is renamed, and a later drop of
  // the prefix's functions by their new names would find them still in use.
  std::map<std::string, std::string> TriggersToRename;  // trigger -> its table
  bool empty() const {
    return TablesToRename.empty() && IndexesToRename.empty() && FunctionsToRename.empty() &&
           ProceduresToRename.empty() && ConstraintsToRename.empty();
  }
};

// The objects of the prefix in the database db (all schemas).
orvo::Result<renameData> getRenameData(const Context& ctx, const pool::DbPool& db,
                                       const std::string& prefix);
// The same in the database that the registry names for the prefix; empty
// when the registry has no row for it.
orvo::Result<renameData> getMailboxRenameData(const Context& ctx, pool::Pool& pools,
                                              const std::string& domain, const std::string& prefix);
// Renames the objects inside tx from oldPrefix to newPrefix.
orvo::Error renameUserTables(const Context& ctx, common::dbi::pgpool::Tx& tx,
                             const renameData& data, const std::string& oldPrefix,
                             const std::string& newPrefix);

// The debug text of the five collections.
std::string describe(const renameData& d);

orvo::Error RenameMailbox(const Context& ctx, pool::Pool& pools, const std::string& domain,
                          const std::string& oldEmail, const std::string& newEmail,
                          const std::string& oldPrefix, const std::string& newPrefix,
                          InboxDefaultsCache* inboxDefaults);

// Completes a mailbox rename whose registry change was committed while the
// objects in the mailbox's own database kept the old prefix: true when
// there was such a rename to complete.
orvo::Result<bool> CompleteMailboxRename(const Context& ctx, pool::Pool& pools,
                                         const std::string& domain, const std::string& oldPrefix,
                                         const std::string& newPrefix);

// Completes the mailboxes of a domain rename whose main transaction
// committed while a further database did not: every mailbox the registry
// names under the new domain whose objects still carry the prefix of its
// address in the old domain. The number completed; the first failure, after
// trying every mailbox.
orvo::Result<int> CompleteDomainRename(const Context& ctx, pool::Pool& pools,
                                       const std::string& oldDomain, const std::string& newDomain);

orvo::Error RenameDomain(const Context& ctx, pool::Pool& pools, const std::string& oldDomain,
                         const std::string& newDomain, const std::function<orvo::Error()>& finishCb,
                         InboxDefaultsCache* inboxDefaults);

}  // namespace orvo::plugins::mailstorage::pgsql2::admin
