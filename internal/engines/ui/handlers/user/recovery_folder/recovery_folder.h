// Whether the logged-in user's recovery folder, where deleted messages are
// kept, is shown to mail clients.
#pragma once

#include <boost/describe.hpp>

#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"

namespace orvo::engines::ui::handlers::user::recovery_folder {

using router::Ctx;

struct showState {
  bool Show = false;
};
BOOST_DESCRIBE_STRUCT(showState, (), (Show))

// GET /recovery_folder: true while the folder is shown.
orvo::Error Get(Ctx& c);
// POST /recovery_folder with {Show}.
orvo::Error Save(Ctx& c);

}  // namespace orvo::engines::ui::handlers::user::recovery_folder
