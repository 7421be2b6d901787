#include "internal/types/errors.h"

namespace orvo::types {

const orvo::Error EtagError = orvo::NewError("etag error");

}  // namespace orvo::types
