/*
 * Checks the date text for offsets on both sides of UTC, some with a minute part, and for fields
 * that need zero padding.
 */
#include "internal/common/util/rfc5322.h"

#include <gtest/gtest.h>

namespace orvo::common::util {
namespace {

using namespace std::chrono;

TEST(FormatRFC5322, FieldsAndOffsets) {
  // 2024-12-03 07:15:00 UTC
  auto t = sys_days{2024y / December / 3} + 7h + 15min;
  struct Case {
    seconds offset;
    const char* want;
  } cases[] = {
      {3h, "Tue, 03 Dec 2024 10:15:00 +0300"},
      {0s, "Tue, 03 Dec 2024 07:15:00 +0000"},
      {-(9h + 30min), "Mon, 02 Dec 2024 21:45:00 -0930"},
      {5h + 45min, "Tue, 03 Dec 2024 13:00:00 +0545"},
  };
  // The extra 400 ms must leave no mark, as the formatter floors to whole seconds.
  for (const auto& c : cases) EXPECT_EQ(FormatRFC5322(t + 400ms, c.offset), c.want);
  // Single-digit days and hours keep two digits.
  EXPECT_EQ(FormatRFC5322(sys_days{2001y / February / 5} + 1h + 2min + 3s, 0s),
            "Mon, 05 Feb 2001 01:02:03 +0000");
}

}  // namespace
}  // namespace orvo::common::util
