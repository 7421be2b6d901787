/*
 * Exercises the set's chained edits and both forms of Get; the plain form has no defined order, so
 * its result is sorted here before it is compared.
 */
#include "internal/common/helpers/sets/sets.h"

#include <gtest/gtest.h>

#include <string>

using namespace orvo::common::helpers::sets;

TEST(Set, AddDelExtendExclude) {
  auto s = NewSet<std::string>();
  s.Add("c").Add("a").Add("b").Add("a");
  EXPECT_EQ(s.Len(), 3u);
  EXPECT_EQ(s.Get(std::less<std::string>()), (std::vector<std::string>{"a", "b", "c"}));
  // Deleting a member that is not there changes nothing and the chain goes on.
  s.Del("a").Del("absent");
  EXPECT_FALSE(s.Contains("a"));
  s.Extend(std::vector<std::string>{"x", "y", "b"}).Exclude(std::vector<std::string>{"c", "y"});
  auto got = s.Get();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"b", "x"}));
  EXPECT_EQ(s.Get(std::greater<std::string>()), (std::vector<std::string>{"x", "b"}));
}
