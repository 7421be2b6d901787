/*
 * These tests pin the exact text that lists, UUIDs and single values turn into on their way to the
 * server. Expected strings are spelled out in full, so a change in quoting, UUID form or time
 * format fails the comparison. Most refusals are compared by message too.
 */
#include <gtest/gtest.h>

#include "internal/common/dbi/types/array.h"
#include "internal/common/dbi/types/value.h"

namespace orvo::common::dbi::types {
namespace {

// A space inside an item needs no quotes, but one at either end does. The bare word null is quoted
// in any case, while "nulls" is not.
TEST(ArrayLiteral, QuotesOnlyWhatTheServerWouldMisread) {
  struct Case {
    std::vector<std::string> items;
    std::string want;
  } cases[] = {
      {{}, "{}"},
      {{"a", "b c", "x,y"}, R"({a,b c,"x,y"})"},
      {{" lead", "trail\t", "\nnl", "\vvt"}, "{\" lead\",\"trail\t\",\"\nnl\",\"\vvt\"}"},
      {{"null", "NuLL", "nulls"}, R"({"null","NuLL",nulls})"},
      {{"", "{}", "say \"hi\"", R"(back\slash)"}, R"({"","{}","say \"hi\"","back\\slash"})"},
      {{"ёлка", "日本"}, "{ёлка,日本}"},
  };
  for (const auto& c : cases) EXPECT_EQ(ArrayLiteral(c.items), c.want);
}

TEST(UUIDArray, NormalisesAndRejects) {
  UUIDArray a{"A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11", "a0eebc999c0b4ef8bb6d6bb9bd380a12"};
  auto v = a.Value();
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(**v, "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11,a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a12}");

  // In turn: one digit short, a letter where a dash belongs, a non-hex digit, and nothing at all.
  for (std::string bad :
       {"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a1", "a0eebc99x9c0b-4ef8-bb6d-6bb9bd380a11",
        "g0eebc999c0b4ef8bb6d6bb9bd380a12", ""}) {
    auto r = UUIDArray{bad}.Value();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "cannot parse UUID " + bad);
  }
  EXPECT_FALSE(*UUIDArray().Value());  // null list: SQL NULL
}

TEST(ToParam, KindsAndRefusals) {
  // The explicit length keeps the NUL; a plain literal would end at "a".
  auto p = ToParam(Value(std::string("a\0b", 3)));
  ASSERT_FALSE(p);

  // 2^63 is the first value above the int64 maximum.
  auto big = ToParam(Value(std::uint64_t(1) << 63));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "9223372036854775808 is greater than maximum value for int64");

  auto n = ToParam(Value());
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->null);

  auto empty = ToParam(Value(TextArray(std::vector<std::string>{})));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->null);
  EXPECT_EQ(empty->data, "{}");

  auto t = ToParam(Value(Time(std::chrono::microseconds(1700000000123456))));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->data, "2023-11-14 22:13:20.123456+00");
  // Before 1970 the time must round down to the earlier day.
  EXPECT_EQ(TimeText(Time(std::chrono::seconds(-1))), "1969-12-31 23:59:59.000000+00");
}

}  // namespace
}  // namespace orvo::common::dbi::types
