#include "internal/plugins/mailstorage/pgsql2/set/set.h"

#include <gtest/gtest.h>

#include "internal/common/journal/journal.h"

namespace orvo::plugins::mailstorage::pgsql2::set {
namespace {

namespace journal = common::journal;

struct Case {
  const char* set;
  std::uint64_t maxNum;
  bool uid;
  const char* condition;
  // The debug lines of the pieces that do not read, in order.
  const char* debug = "";
};

// "*" is maxNum: the message count, or for UIDs the highest UID handed out.
const Case kCases[] = {
    {"1,3:5,*", 10, false, "((m.num in (1, 10)) or ((m.num >= 3) and (m.num <= 5)))"},
    {"4", 10, false, "((m.num in (4)))"},
    {"*", 7, true, "((m.uid in (7)))"},
    {"1:*", 7, false, "(((m.num >= 1) and (m.num <= 7)))"},
    {"*:1", 7, true, "(((m.uid >= 1) and (m.uid <= 7)))"},
    // Ranges read both ways.
    {"7:3", 10, false, "(((m.num >= 3) and (m.num <= 7)))"},
    {"3:7", 10, true, "(((m.uid >= 3) and (m.uid <= 7)))"},
    {"2:2", 10, false, "(((m.num >= 2) and (m.num <= 2)))"},
    // n:* past the end: the highest UID is 3, so 5:* is 3:5, cut to 3:3.
    {"5:*", 3, true, "(((m.uid >= 3) and (m.uid <= 3)))"},
    // A range reaching past the end is cut there; one wholly above it ends
    // below its start and selects nothing.
    {"8:20", 10, false, "(((m.num >= 8) and (m.num <= 10)))"},
    {"100:200", 50, false, "(((m.num >= 100) and (m.num <= 50)))"},
    // A single number past the end vanishes; "0" reads and matches nothing.
    {"11", 10, false, "()"},
    {"2,11,3", 10, false, "((m.num in (2, 3)))"},
    {"0", 10, false, "((m.num in (0)))"},
    {"007", 10, false, "((m.num in (7)))"},
    // Duplicates and input order are kept.
    {"5,1,5", 10, false, "((m.num in (5, 1, 5)))"},
    {"1:2,9,4:5", 10, true,
     "((m.uid in (9)) or ((m.uid >= 1) and (m.uid <= 2)) or ((m.uid >= 4) and (m.uid <= 5)))"},
    // An empty folder: every set is empty, and the text is not read.
    {"1:*", 0, false, "()"},
    {"*", 0, true, "()"},
    {"x", 0, false, "()"},
    // Malformed pieces are dropped; the rest of the set counts.
    {"1,,2", 10, false, "((m.num in (1, 2)))",
     "[DEBUG] strconv.ParseUint: parsing \"\": invalid syntax\n"},
    {"1,2,", 10, false, "((m.num in (1, 2)))",
     "[DEBUG] strconv.ParseUint: parsing \"\": invalid syntax\n"},
    {"+5,6", 10, false, "((m.num in (6)))",
     "[DEBUG] strconv.ParseUint: parsing \"+5\": invalid syntax\n"},
    {" 5", 10, false, "()", "[DEBUG] strconv.ParseUint: parsing \" 5\": invalid syntax\n"},
    {"-1:3", 10, false, "()", "[DEBUG] strconv.ParseUint: parsing \"-1\": invalid syntax\n"},
    {"1:x,4", 10, false, "((m.num in (4)))",
     "[DEBUG] strconv.ParseUint: parsing \"x\": invalid syntax\n"},
    {"3:", 10, false, "()", "[DEBUG] strconv.ParseUint: parsing \"\": invalid syntax\n"},
    {"**", 10, false, "()", "[DEBUG] strconv.ParseUint: parsing \"**\": invalid syntax\n"},
    {"18446744073709551616", UINT64_MAX, true, "()",
     "[DEBUG] strconv.ParseUint: parsing \"18446744073709551616\": value out of range\n"},
    {"18446744073709551615", UINT64_MAX, true, "((m.uid in (18446744073709551615)))"},
    // Three or more sides: dropped without a line.
    {"1:2:3,4", 10, false, "((m.num in (4)))"},
    {"1:2:3", 10, false, "()"},
    {"", 10, false, "()", "[DEBUG] strconv.ParseUint: parsing \"\": invalid syntax\n"},
    // Only digits, commas, colons and the stars that were read reach the text.
    {"1) or (1=1", 10, false, "()",
     "[DEBUG] strconv.ParseUint: parsing \"1) or (1=1\": invalid syntax\n"},
};

TEST(ConditionGenerator, CaseTable) {
  journal::SetTargetType(1);
  journal::SetDebug(true);
  auto ctx = common::Context::Background();
  for (const Case& c : kCases) {
    ::testing::internal::CaptureStdout();
    auto g = NewConditionGenerator(ctx, c.set, c.maxNum, c.uid);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(g.Condition(), c.condition) << "set " << c.set << " max " << c.maxNum;
    EXPECT_EQ(out, c.debug) << "set " << c.set;
  }
  journal::SetDebug(false);
}

TEST(ConditionGenerator, EmptySetIsTheEmptyCondition) {
  auto g = NewConditionGenerator(common::Context::Background(), "1:*", 0, false);
  EXPECT_TRUE(g.nums.empty());
  EXPECT_TRUE(g.ranges.empty());
  EXPECT_EQ(g.Condition(), EmptyCondition);
}

TEST(IDs2Set, Runs) {
  const std::pair<std::vector<std::uint64_t>, const char*> cases[] = {
      {{}, ""},
      {{5}, "5"},
      {{1, 2, 3}, "1:3"},
      {{7, 3, 4, 5, 9, 3}, "3:5,7,9"},
      {{10, 8, 2, 1}, "1:2,8,10"},
      {{UINT64_MAX, UINT64_MAX - 1}, "18446744073709551614:18446744073709551615"},
  };
  for (const auto& [ids, want] : cases) EXPECT_EQ(IDs2Set(ids), want);
}

TEST(IDs2Set, ReadsBackAsTheSameUIDs) {
  // The recovery move hands its text back to the generator as a UID set.
  auto text = IDs2Set({4, 9, 5, 6, 12, 1});
  auto g = NewConditionGenerator(common::Context::Background(), text, 12, true);
  EXPECT_EQ(g.Condition(), "((m.uid in (1, 9, 12)) or ((m.uid >= 4) and (m.uid <= 6)))");
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::set
