// Query parameters of the list pages, and decimal numbers in texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/engines/router/router.h"

namespace orvo::engines::ui::tools {

// A whole decimal number with an optional sign ("+03", "-180"); none for
// any other text.
std::optional<std::int64_t> Atoi(std::string_view s);

// The decimal integer of a query parameter; 0 when it is missing or does not
// read as a whole number.
std::int64_t IntQuery(const router::Ctx& c, std::string_view name);

}  // namespace orvo::engines::ui::tools
