// The users of one user-directory provider of a domain, through the provider's
// own calls: list, add or change (a record without an id is new), delete.
#pragma once

#include <string>

#include <boost/describe.hpp>

#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"

namespace orvo::engines::ui::handlers::admin::domains::userdb::users {

using router::Ctx;

struct deleteBody {
  std::string Uid;
};
BOOST_DESCRIBE_STRUCT(deleteBody, (), (Uid))

// GET, POST and DELETE /domains/:domain/userdb/:sid/users
orvo::Error Get(Ctx& c);
orvo::Error Add(Ctx& c);
orvo::Error Delete(Ctx& c);

}  // namespace orvo::engines::ui::handlers::admin::domains::userdb::users
