// The text of a failed file operation, as "open /path: No such file or
// directory". A plain error: callers trace it where it happens.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/common/trace/error.h"

namespace orvo::config {

inline orvo::Error OsError(std::string_view op, std::string_view path, int err) {
  return orvo::NewError(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

}  // namespace orvo::config
