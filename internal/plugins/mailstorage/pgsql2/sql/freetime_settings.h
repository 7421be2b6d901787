// The statements on users' free-time page settings (share_free_time_data of
// a domain's main database).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/types/groupware.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

// The settings of the domain's user email, or with token when no address is
// given; null when there are none.
orvo::Result<std::shared_ptr<types::ShareFreeTimeData>> GetShareFreeTimeData(
    const common::Context& ctx, pool::Pool& p, const std::string& domain,
    const std::optional<std::string>& email, const std::optional<std::string>& token);
// Inserts the settings or replaces those of the same domain and address.
orvo::Error UpdateShareFreeTimeData(const common::Context& ctx, pool::Pool& p,
                                    const std::string& domain,
                                    const types::ShareFreeTimeData& data);
orvo::Error DeleteShareFreeTime(const common::Context& ctx, pool::Pool& p,
                                const std::string& domain, const std::string& email);

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
