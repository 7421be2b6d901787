// The mark of a temporary failure, shared by every layer that waits for a
// service and every protocol that tells its clients about it.
#pragma once

#include "internal/common/trace/error.h"

namespace orvo::common {

// "service unavailable": a service the call needs (a database, a directory)
// did not answer within its time or could not be reached. A temporary
// failure, which callers tell their clients as such, never as a refusal;
// the errors of such failures wrap it. Inline, so that it is made before
// the errors that wrap it are, in every file that includes this one.
inline const orvo::Error ErrUnavailable = orvo::NewError("service unavailable");

}  // namespace orvo::common
