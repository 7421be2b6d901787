/*
 * Item functions that ignore the position, and the default rating of UniqueSlice, which is the
 * count itself.
 */
#include "internal/common/helpers/slices/slices.h"

#include "internal/common/util/text.h"

namespace orvo::common::helpers::slices {

std::string LowerMapFunc(int, const std::string& s) { return util::ToLower(s); }

bool NotEmptyStringFilterFunc(int, const std::string& s) { return !s.empty(); }

int freqRate(int freq) { return freq; }

}  // namespace orvo::common::helpers::slices
