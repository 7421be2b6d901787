// The event planner's check of external approvals, which the scheduled jobs
// run every minute.
#pragma once

#include <functional>

#include "internal/common/context.h"

namespace orvo::engines::ui::handlers::user::calendars::events {

using ApprovalCheck = std::function<void(const common::Context& ctx)>;

// Installs the planner's check: for every mail storage, take the events whose
// external approval has finished and mail each event's creator, writing
// failures to the debug log.
void SetApprovalCheck(ApprovalCheck check);

// Runs the installed check; without a planner there are no events to check.
void CheckApprovalEvents(const common::Context& ctx);

}  // namespace orvo::engines::ui::handlers::user::calendars::events
