// The bound on how deep the arguments of a client command may nest.
#pragma once

#include "internal/common/trace/error.h"

namespace orvo::types {

// "arguments nested too deeply": a command's arguments nest their groups
// or operators deeper than any client writes them. The parsers refuse them
// before they recurse, so that no client can exhaust a session's stack.
inline const orvo::Error ErrNestedTooDeep = orvo::NewError("arguments nested too deeply");
// How deep the groups and operators of a command's arguments may nest.
inline constexpr int kMaxArgumentDepth = 100;

}  // namespace orvo::types
