/*
 * Checks the separator test on letters and decimal digits of several scripts, and on other
 * characters that must separate.
 */
#include "internal/common/helpers/uc/uc.h"

#include <gtest/gtest.h>

using orvo::common::helpers::uc::SepIsNotAlphaNum;

TEST(SepIsNotAlphaNum, LettersAndDigitsOfAnyScriptAreNotSeparators) {
  // ǅ is a titlecase letter and ʰ a modifier letter, so the less common letter categories are
  // covered too.
  for (char32_t r : {U'a', U'Z', U'ж', U'Ё', U'ß', U'語', U'ا', U'ǅ', U'ʰ', U'0', U'9', U'٣'})
    EXPECT_FALSE(SepIsNotAlphaNum(r)) << uint32_t(r);
  // Blanks, punctuation, symbols, marks, other numbers and controls separate.
  for (char32_t r : {U' ', U'\t', U'\u00a0', U'\u3000', U',', U'.', U'-', U'«', U'!', U'+', U'$',
                     U'€', U'😀', U'\u0301', U'½', U'Ⅻ', U'\0', U'\u200b'})
    EXPECT_TRUE(SepIsNotAlphaNum(r)) << uint32_t(r);
}
