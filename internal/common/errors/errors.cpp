/*
 * Holds the single definition of the deadline error value.
 */
#include "internal/common/errors/errors.h"

namespace orvo::common::errors {

const orvo::Error ErrDeadlineExceeded = orvo::NewError("deadline exceeded");

}  // namespace orvo::common::errors
