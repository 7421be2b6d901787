/*
 * Tells word characters from separators by utf8proc category; the letter categories LU to LO are
 * consecutive, so one range covers them.
 */
#include "internal/common/helpers/uc/uc.h"

#include <utf8proc.h>

namespace orvo::common::helpers::uc {

bool SepIsNotAlphaNum(char32_t r) {
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  bool letter = c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO;
  return !letter && c != UTF8PROC_CATEGORY_ND;
}

}  // namespace orvo::common::helpers::uc
