// Unicode character classes.
#pragma once

namespace orvo::common::helpers::uc {

// True for a character that is neither a letter (any Unicode letter
// category) nor a decimal digit (category Nd): a place where text splits
// into words.
bool SepIsNotAlphaNum(char32_t r);

}  // namespace orvo::common::helpers::uc
