// Participant lists of planned events as the planner's page sends them.
#pragma once

#include <string>
#include <vector>

#include "internal/common/trace/error.h"

namespace orvo::engines::ui::handlers::user::calendars::events {

// The bare addresses of the entries, each trimmed, the whole read as one
// address list, repeats dropped (the first stays); the parser's error for a
// text that is no address list.
orvo::Result<std::vector<std::string>> clearParticipants(const std::vector<std::string>& list);

}  // namespace orvo::engines::ui::handlers::user::calendars::events
