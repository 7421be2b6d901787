// Error values shared by packages that have no other common ground.
#pragma once

#include "internal/common/trace/error.h"

namespace orvo::common::errors {

// "deadline exceeded": the time a piece of work had is used up. Remote
// delivery gives it in place of the context's own deadline error.
extern const orvo::Error ErrDeadlineExceeded;

}  // namespace orvo::common::errors
