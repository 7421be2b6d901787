// The size texts of the rule conditions and the permanent deletion filter:
// a whole number of bytes, or of KiB or MiB with a last letter "k" or "m".
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/common/trace/error.h"

namespace orvo::types {

// A decimal integer with an optional sign; errors in the wording of the
// usual integer reader ("strconv.Atoi: parsing \"x\": invalid syntax").
orvo::Result<std::int64_t> Atoi(std::string_view s);

// "10" is 10 bytes, "10k" or "10K" 10240, "10m" or "10M" 10485760. An empty
// text or one that is not such a number fails with the integer reader's
// error; a size beyond 64 bits fails as out of range.
orvo::Result<std::int64_t> ParseRuleSizeStr(std::string_view s);

}  // namespace orvo::types
