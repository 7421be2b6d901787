// The policies of a domain's CIDR access: each gives one user group the
// right to log in from the addresses of chosen pools, while the domain's
// switch is on.
#pragma once

#include <boost/describe.hpp>

#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"

namespace orvo::engines::ui::handlers::admin::domains::cidr_access::policy {

using router::Ctx;

struct switchState {
  bool Enabled = false;
};
BOOST_DESCRIBE_STRUCT(switchState, (), (Enabled))

// GET /domains/:domain/cidr_access/policy?search=&page=&size=
orvo::Error Get(Ctx& c);
// POST /domains/:domain/cidr_access/policy
orvo::Error Add(Ctx& c);
// DELETE /domains/:domain/cidr_access/policy?search= with {GroupName}: one
// group's policy, or that of every group the search finds; refused when it
// names neither.
orvo::Error Delete(Ctx& c);
// GET and POST /domains/:domain/cidr_access/policy/enabled
orvo::Error GetEnabled(Ctx& c);
orvo::Error SetEnabled(Ctx& c);
// GET /domains/:domain/cidr_access/policy/avaliable_groups
orvo::Error GetAvaliableGroups(Ctx& c);

}  // namespace orvo::engines::ui::handlers::admin::domains::cidr_access::policy
