// Query parameters of the list pages.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/engines/router/router.h"

namespace orvo::engines::ui::tools {

// The decimal integer of a query parameter; 0 when it is missing or does not
// read as a whole number.
std::int64_t IntQuery(const router::Ctx& c, std::string_view name);

}  // namespace orvo::engines::ui::tools
