// The logged-in user's own incoming rules: the rule list editor over the
// rules of the user's mailbox, and the folders of that mailbox a rule may
// file mail into.
#pragma once

#include "internal/engines/router/router.h"
#include "internal/engines/ui/handlers/admin/rules/rules.h"

namespace orvo::engines::ui::handlers::user::incoming_rules {

using router::Ctx;

const admin::rules::Instance& Personal();

orvo::Error List(Ctx& c);
orvo::Error Move(Ctx& c);
orvo::Error Enable(Ctx& c);
orvo::Error Delete(Ctx& c);
orvo::Error Save(Ctx& c);
// GET /incoming_rules/folders
orvo::Error Folders(Ctx& c);

}  // namespace orvo::engines::ui::handlers::user::incoming_rules
