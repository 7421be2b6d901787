// The background task queue as the modules that queue work see it.
#pragma once

#include "internal/common/context.h"

namespace orvo::plugins::settingsdb {

// Whether work is to be queued as background tasks rather than done at once:
// a settings database is open and it is not the legacy file database.
bool BgTasksQueueEnabled(const common::Context& ctx);

}  // namespace orvo::plugins::settingsdb
