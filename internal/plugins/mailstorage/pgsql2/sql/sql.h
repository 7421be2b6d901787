// The statements of the mailbox registry (table mailboxes of a domain's main
// database), the mailbox figures and the check of new storage settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/plugins/mailstorage/settings.h"
#include "internal/types/directory.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

using common::Context;
using pool::DbPool;
using pool::Pool;

// Records the mailbox on the main database, unless it is there already.
orvo::Error RegisterMbox(const Context& ctx, const DbPool& conn, const std::string& domain,
                         const std::string& email, const std::string& prefix,
                         const std::string& accessKey);
// No registry row is no error.
orvo::Error SetArchived(const Context& ctx, Pool& p, const std::string& domain,
                        const std::string& prefix, bool archive);
// False without error when there is no registry row.
orvo::Result<bool> GetArchived(const Context& ctx, Pool& p, const std::string& domain,
                               const std::string& prefix);
orvo::Result<mailstorage::MboxCount> MboxCount(const Context& ctx, Pool& p,
                                               const std::string& domain);
// One page of the registry ordered by address (page 0: all of it), the
// search text matched literally inside the address without regard to case;
// the total counts every matching row.
orvo::Result<Page<types::Mbox>> GetMboxes(const Context& ctx, Pool& p, const std::string& domain,
                                          const std::string& accessKey, std::int64_t pageNum,
                                          std::int64_t pageSize, const std::string& search);
// The bytes of the folder's messages not marked deleted; -1 with the error.
orvo::Result<std::int64_t> GetUsage(const Context& ctx, Pool& p, const std::string& domain,
                                    const std::string& prefix, const std::string& name);
// Messages and bytes outside the recovery folder, and the recovery folder's
// bytes, counting messages not marked deleted.
orvo::Result<MboxInfo> GetMboxInfo(const Context& ctx, Pool& p, const std::string& domain,
                                   const types::Mbox& mb, const std::string& recoveryName);
// Renames an access key in every registry row of the domain's main database.
orvo::Error ChangeAccessKey(const Context& ctx, Pool& p, const std::string& domain,
                            const std::string& oldKey, const std::string& newKey);
// Connects once with the settings' own database and proves that its user
// may create and drop tables.
orvo::Error CheckAccess(const Context& ctx, const StorageParams& cfg);

// What the first open of a mailbox makes: its database chosen (a new
// mailbox placed by the distribution patterns), its tables migrated, its
// registry row, the default flags, the role folders (the recovery folder
// hidden), INBOX, and the default calendar and address book; what exists is
// kept.
orvo::Error PrepareMailbox(const Context& ctx, Pool& p, const std::string& domain,
                           const std::string& address, const std::string& prefix);
// The six default flags, each unless a flag of that name in any case exists.
orvo::Error CreateDefaultFlags(const Context& ctx, const DbPool& db, const std::string& prefix);
// The folder row of the name (modified UTF-7) unless it exists.
orvo::Error CreateFolder(const Context& ctx, const DbPool& db, const std::string& prefix,
                         const std::string& name, bool hide);

// The string ILIKE needs to find text literally inside a value.
std::string LikeContains(const std::string& text);

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
