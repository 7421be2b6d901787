// The subscription rows of a mailbox: each points at a folder row, so it
// follows the folder's renames and goes with the folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

// Subscribes the folder of that name; a folder already subscribed, or no
// folder of the name, changes nothing, also when two sessions subscribe it
// at once.
orvo::Error Subscribe(const Context& ctx, Pool& p, const std::string& domain,
                      const std::string& prefix, const std::string& name);
orvo::Error Unsubscribe(const Context& ctx, Pool& p, const std::string& domain,
                        const std::string& prefix, const std::string& name);
// The names of the subscribed folders (those marked deleted too), in no
// particular order.
orvo::Result<std::vector<std::string>> Subscribed(const Context& ctx, Pool& p,
                                                  const std::string& domain,
                                                  const std::string& prefix);
// The registry check of the address and, when it is registered, Subscribed;
// none for an address that is not registered. One statement when the
// registry lies beside the mailbox's tables.
orvo::Result<std::optional<std::vector<std::string>>> RegisteredSubscribed(
    const Context& ctx, Pool& p, const std::string& domain, const std::string& prefix,
    const std::string& address);

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
