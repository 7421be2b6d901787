// Removing a mailbox for good, and emptying a folder of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/common/ttlcache/ttlcache.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"

namespace orvo::plugins::mailstorage::pgsql2::admin {

using common::Context;

// Removes the mailbox of the lower-case address: the calendars and books it
// owns, its free-time page, every grant its address holds in the domain's
// shared folders, calendars, books and other mailboxes' delegations (a later
// holder of the address inherits none of them), its table set and its
// registry row. A mailbox without registry row fails with the no-rows error
// and nothing is removed.
orvo::Error DeleteMailbox(const Context& ctx, pool::Pool& pools, const std::string& domain,
                          const std::string& email,
                          common::ttlcache::Cache<std::string, bool>* inboxDefaults);

// Marks deleted (bgDelete) or deletes the folder's messages not yet marked,
// 1000 in each transaction with the folder's counters made again, and gives
// the ids handled.
orvo::Result<std::vector<std::int64_t>> TruncateFolder(const Context& ctx, pool::Pool& pools,
                                                       const std::string& domain,
                                                       const std::string& prefix,
                                                       const std::string& folder, bool bgDelete);

}  // namespace orvo::plugins::mailstorage::pgsql2::admin
