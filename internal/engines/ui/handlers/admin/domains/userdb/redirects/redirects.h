// The redirects of one user-directory provider of a domain, through the provider's
// own calls: list, add or change (a record without an id is new), delete.
#pragma once

#include <string>

#include <boost/describe.hpp>

#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"

namespace orvo::engines::ui::handlers::admin::domains::userdb::redirects {

using router::Ctx;

struct deleteBody {
  std::string Rid;
};
BOOST_DESCRIBE_STRUCT(deleteBody, (), (Rid))

// GET, POST and DELETE /domains/:domain/userdb/:sid/redirects
orvo::Error Get(Ctx& c);
orvo::Error Add(Ctx& c);
orvo::Error Delete(Ctx& c);

}  // namespace orvo::engines::ui::handlers::admin::domains::userdb::redirects
