// The planner's routes for the user's own events: list, read, save and
// delete them, the resources the user may book, and the check of a
// participant list.
#pragma once

#include <functional>
#include <string>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"
#include "internal/types/groupware.h"

namespace orvo::engines::ui::handlers::user::calendars::events {

using router::Ctx;

// Starts the approval cycle of a saved event (its earlier approval rows
// already deleted): a token, a row and a mail for every outside mandatory
// participant. Installed by the approvals side of the planner.
using ApprovalStart = std::function<orvo::Error(const common::Context& ctx,
                                                const std::string& domain, const types::Event& ev)>;
void SetApprovalStart(ApprovalStart start);

// GET /calendars/events.
orvo::Error GetEvents(Ctx& c);
// GET /calendars/events/:id.
orvo::Error GetEvent(Ctx& c);
// POST /calendars/events.
orvo::Error CreateUpdate(Ctx& c);
// DELETE /calendars/events/:id.
orvo::Error DeleteEvent(Ctx& c);
// GET /calendars/events/resources.
orvo::Error GetResources(Ctx& c);
// POST /calendars/events/validate_participants.
orvo::Error ValidateParticipants(Ctx& c);

}  // namespace orvo::engines::ui::handlers::user::calendars::events
