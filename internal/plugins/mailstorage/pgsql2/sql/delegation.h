// The delegation of a whole mailbox to addresses and user groups, kept in
// the mailbox's own table, so it moves and goes with the mailbox.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

// Whether any of the candidates (addresses or group names, of any type) is
// a delegate; false without a query for no candidates.
orvo::Result<bool> CheckMailboxSharedAccess(const Context& ctx, Pool& p, const std::string& domain,
                                            const std::string& prefix,
                                            const std::vector<std::string>& accessTo);
// The delegates of the type, newest first, those containing the search
// text (literally, without regard to case) when it is given; one page (0:
// all) and the total.
orvo::Result<Page<std::string>> MailboxSharedAccessList(
    const Context& ctx, Pool& p, const std::string& domain, const std::string& prefix,
    const std::string& type_, const std::string& search, std::int64_t pageNum,
    std::int64_t pageSize);
// Adds the delegate; an existing one (of any type) is left as it is.
orvo::Error AddMailboxSharedAccess(const Context& ctx, Pool& p, const std::string& domain,
                                   const std::string& prefix, const std::string& accessTo,
                                   const std::string& type_);
// Deletes delegates of the type: the one named, else those containing the
// search text (literally), else all of them.
orvo::Error DeleteMailboxSharedAccess(const Context& ctx, Pool& p, const std::string& domain,
                                      const std::string& prefix, const std::string& accessTo,
                                      const std::string& type_, const std::string& search);

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
