// The owner's side of mailbox delegation: the addresses and groups whose
// members may log in as owner*delegate, and the groups to choose from.
#pragma once

#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"

namespace orvo::engines::ui::handlers::user::mailbox_shared_access {

using router::Ctx;

// GET /mailbox_shared_access?type=&search=&page=&size=: the names of the
// kind, newest first.
orvo::Error Get(Ctx& c);
// POST /mailbox_shared_access with {AccessTo, Type}.
orvo::Error Add(Ctx& c);
// DELETE /mailbox_shared_access?search= with {AccessTo, Type}: the name, or
// every name of the kind that holds the search text.
orvo::Error Delete(Ctx& c);

}  // namespace orvo::engines::ui::handlers::user::mailbox_shared_access
