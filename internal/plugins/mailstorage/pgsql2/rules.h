// The domain's incoming and outgoing rule lists, kept on its main storage
// database as one JSON row per rule in list order.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/types/mail.h"

namespace orvo::plugins::mailstorage::pgsql2::rules {

// Which of the two lists a statement works on.
enum class List { Incoming, Outgoing };

// Replaces the domain's list in one transaction: a rule that cannot be
// written or stored fails the save and the old list stays whole. Saves of
// one list of one domain run one after another, so two at once never mix.
orvo::Error Save(const common::Context& ctx, pool::Pool& p, List list, const std::string& domain,
                 const std::vector<types::RuleStruct>& rules);
// One read-change-write of the domain's list in one transaction under the
// lock the saves take: change gets the stored list and changes it in place;
// its error, or any failure, leaves the stored list as it was. The list as
// written.
orvo::Result<std::vector<types::RuleStruct>> Edit(
    const common::Context& ctx, pool::Pool& p, List list, const std::string& domain,
    const std::function<orvo::Error(std::vector<types::RuleStruct>&)>& change);
// The domain's list in saved order; empty when there is none. A stored row
// that is not a rule fails the read, naming the row, since the rule pages
// address rules by position.
orvo::Result<std::vector<types::RuleStruct>> Get(const common::Context& ctx, pool::Pool& p,
                                                 List list, const std::string& domain);

}  // namespace orvo::plugins::mailstorage::pgsql2::rules
