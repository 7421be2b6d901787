// A logged-in user's routes under /backend/user: the route table and the
// user-side meta data.
#pragma once

#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "internal/engines/ui/handlers/admin/admin.h"

namespace orvo::engines::ui::handlers::user {

using admin::RouteRow;
using router::Ctx;

// The user route table, one row per method and path.
std::vector<RouteRow> Table();

// Registers every row of the table that has a handler.
void RegisterApi(router::Group& g);

struct meta {
  bool AdvancedFeaturesSupport = true;
  std::string Version;
};
BOOST_DESCRIBE_STRUCT(meta, (), (AdvancedFeaturesSupport, Version))

// GET /meta.
orvo::Error Meta(Ctx& c);

}  // namespace orvo::engines::ui::handlers::user
