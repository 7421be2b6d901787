// The walks over the provider's data that take more than one statement:
// alias expansion for delivery and the groups of a user.
#pragma once

#include <string>
#include <vector>

#include "internal/plugins/userdb/pgsql/pool.h"

namespace orvo::plugins::userdb::pgsql::funcs {

// Where mail to the alias goes in this provider, sorted: the destinations of
// a redirect (a destination that is a group's address as the group's
// members), the members of a group (through nested groups), the owner of an
// alternate address. Empty for a main address of a user or an unknown one.
orvo::Result<std::vector<std::string>> ExpandAlias(const Context& ctx, Pool& p,
                                                   const std::string& sid,
                                                   const std::string& alias);

// Every group the user of the main address belongs to, directly or through
// other groups, each once, sorted.
orvo::Result<std::vector<std::string>> UserGroups(const Context& ctx, Pool& p,
                                                  const std::string& sid, const std::string& email);

}  // namespace orvo::plugins::userdb::pgsql::funcs
