// The personal incoming rules of a mailbox: one JSON row per rule, in the
// order they are applied.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"
#include "internal/types/mail.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

// The rules in their order; a row that is not a rule goes to the debug log
// and is left out.
orvo::Result<std::vector<types::RuleStruct>> GetRules(const Context& ctx, Pool& p,
                                                      const std::string& domain,
                                                      const std::string& prefix);
// The registry check of the address and, when it is registered, GetRules;
// none for an address that is not registered. One statement when the
// registry lies beside the mailbox's tables.
orvo::Result<std::optional<std::vector<types::RuleStruct>>> GetRegisteredRules(
    const Context& ctx, Pool& p, const std::string& domain, const std::string& prefix,
    const std::string& address);
// Replaces all rules at once; a failure leaves the previous ones.
orvo::Error SaveRules(const Context& ctx, Pool& p, const std::string& domain,
                      const std::string& prefix, const std::vector<types::RuleStruct>& rules);

// One read-change-write of the rules in one transaction under the lock the
// saves take; change's error, or any failure, leaves the stored rules. The
// rules as written.
orvo::Result<std::vector<types::RuleStruct>> EditRules(
    const Context& ctx, Pool& p, const std::string& domain, const std::string& prefix,
    const std::function<orvo::Error(std::vector<types::RuleStruct>&)>& change);

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
