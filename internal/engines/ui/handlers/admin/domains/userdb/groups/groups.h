// The groups of one user-directory provider of a domain, through the provider's
// own calls: list, add or change (a record without an id is new), delete.
#pragma once

#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"

namespace orvo::engines::ui::handlers::admin::domains::userdb::groups {

using router::Ctx;

struct deleteBody {
  std::string Gid;
};
BOOST_DESCRIBE_STRUCT(deleteBody, (), (Gid))

// GET, POST and DELETE /domains/:domain/userdb/:sid/groups
orvo::Error Get(Ctx& c);
orvo::Error Add(Ctx& c);
orvo::Error Delete(Ctx& c);

struct membership {
  std::vector<std::string> Ids;
  std::string Action;
};
BOOST_DESCRIBE_STRUCT(membership, (), (Ids, Action))

// POST /domains/:domain/userdb/:sid/groups/:gid/user and .../group
orvo::Error MemberUser(Ctx& c);
orvo::Error MemberGroup(Ctx& c);

}  // namespace orvo::engines::ui::handlers::admin::domains::userdb::groups
