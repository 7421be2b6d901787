// The daily sent-message counters of the mailboxes (one row per mailbox in
// its own counter table) and the webmail settings of the registry rows.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/common/context.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"

namespace orvo::plugins::mailstorage::pgsql2::counters {

// The two counters a mailbox has.
enum class Column { Internal, External };

// Adds both numbers in the database, so increments at once all count.
orvo::Error IncDailySentMsgCount(const common::Context& ctx, pool::Pool& p,
                                 const std::string& domain, const std::string& prefix,
                                 std::int64_t internalCount, std::int64_t externalCount);
orvo::Result<std::int64_t> GetDailySentMsgCount(const common::Context& ctx, pool::Pool& p,
                                                const std::string& domain,
                                                const std::string& prefix, Column column);
// Both counters back to 0; a mailbox whose tables are not made yet is left.
orvo::Error ResetDailySentMsgCount(const common::Context& ctx, pool::Pool& p,
                                   const std::string& domain, const std::string& prefix);
// Every mailbox of the domain in registry order; the first failure ends it.
orvo::Error ResetDomain(const common::Context& ctx, pool::Pool& p, const std::string& domain);

using ZarnSettings = std::map<std::string, common::jsoncodec::json::value>;
// The user's settings object; no registry row is the database's no-rows error.
orvo::Result<ZarnSettings> GetZarnSettings(const common::Context& ctx, pool::Pool& p,
                                           const std::string& domain, const std::string& email);
// Replaces the whole object; no registry row changes nothing.
orvo::Error SetZarnSettings(const common::Context& ctx, pool::Pool& p, const std::string& domain,
                            const std::string& email, const ZarnSettings& settings);

}  // namespace orvo::plugins::mailstorage::pgsql2::counters
