/*
 * Runs ParseRuleSizeStr over a table of texts, which covers Atoi as well, and checks either the
 * value or the exact error text.
 */
#include "internal/types/rule_size.h"

#include <gtest/gtest.h>

#include "internal/common/trace/trace.h"

namespace {

using orvo::types::ParseRuleSizeStr;

TEST(RuleSize, UnitsAndErrors) {
  struct Case {
    std::string text;
    std::int64_t want;
    std::string err;
  };
  // An empty err marks a text that must parse; want is ignored in the other rows. The last two
  // rows sit one step outside the range: 9007199254740992 * 1024 is 2^63, one more than the
  // maximum, while -9007199254740992k would still fit the minimum exactly.
  std::vector<Case> cases = {
      {"0", 0, ""},
      {"1500", 1500, ""},
      {"10k", 10240, ""},
      {"10K", 10240, ""},
      {"3m", 3145728, ""},
      {"3M", 3145728, ""},
      {"+2k", 2048, ""},
      {"-1", -1, ""},
      {"9223372036854775807", 9223372036854775807, ""},
      // The letter counts only last, and only k and m.
      {"", 0, "strconv.Atoi: parsing \"\": invalid syntax"},
      {"k", 0, "strconv.Atoi: parsing \"\": invalid syntax"},
      {"10g", 0, "strconv.Atoi: parsing \"10g\": invalid syntax"},
      {"10kb", 0, "strconv.Atoi: parsing \"10kb\": invalid syntax"},
      {"1.5m", 0, "strconv.Atoi: parsing \"1.5\": invalid syntax"},
      {" 10", 0, "strconv.Atoi: parsing \" 10\": invalid syntax"},
      {"10 k", 0, "strconv.Atoi: parsing \"10 \": invalid syntax"},
      {"-", 0, "strconv.Atoi: parsing \"-\": invalid syntax"},
      {"9223372036854775808", 0,
       "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
      // The multiplied size must fit as well.
      {"9007199254740992k", 0, "size \"9007199254740992k\" is out of range"},
      {"-9007199254740993k", 0, "size \"-9007199254740993k\" is out of range"},
  };
  for (const auto& c : cases) {
    auto got = ParseRuleSizeStr(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      // UnTrace takes off what tracing added on the way up, so the message can be compared whole.
      EXPECT_EQ(orvo::common::trace::UnTrace(got.error()).Text(), c.err) << c.text;
    }
  }
}

}  // namespace
