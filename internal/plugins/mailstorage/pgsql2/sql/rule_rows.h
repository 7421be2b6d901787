// The personal incoming rules of a mailbox: one JSON row per rule, in the
// order they are applied.
#pragma once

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
// Replaces all rules at once; a failure leaves the previous ones.
orvo::Error SaveRules(const Context& ctx, Pool& p, const std::string& domain,
                      const std::string& prefix, const std::vector<types::RuleStruct>& rules);

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
