/*
 * Checks NormalDomainName from both sides: names it accepts with the form it returns, and names it
 * refuses with a fragment of the reason. The total length limit is tested apart from the tables,
 * with a name built to sit right on the boundary.
 */
#include "internal/engines/ui/handlers/admin/domains/domains.h"

#include <gtest/gtest.h>

namespace orvo::engines::ui::handlers::admin::domains {
namespace {

TEST(NormalDomainName, StoredFormsAndRefusals) {
  struct {
    std::string in, out;
  } good[] = {
      {"example.com", "example.com"},
      {"  Example.COM\t", "example.com"},
      {"mail-1.example.test", "mail-1.example.test"},
      {"ПРИМЕР.рф", "пример.рф"},
      {"localhost", "localhost"},
  };
  // ASSERT_TRUE comes first because reading the value of a failed result would not be valid.
  for (const auto& g : good) {
    auto got = NormalDomainName(g.in);
    ASSERT_TRUE(got) << g.in << ": " << got.error().Text();
    EXPECT_EQ(*got, g.out);
  }
  // The row with a zero byte passes its length of 8, since a plain literal would end at that byte
  // and test only "a".
  struct {
    std::string in, text;
  } bad[] = {
      {"", "Domain name is empty"},
      {" \t ", "Domain name is empty"},
      {"a b.test", "only letters, digits"},
      {"a/b.test", "only letters, digits"},
      {"a\\b.test", "only letters, digits"},
      {std::string("a\0b.test", 8), "only letters, digits"},
      {"a\x7f.test", "only letters, digits"},
      {"user@example.com", "only letters, digits"},
      {"a_b.test", "only letters, digits"},
      {"a..test", "empty label"},
      {".test", "empty label"},
      {"test.", "empty label"},
      {"-a.test", "begins or ends"},
      {"a-.test", "begins or ends"},
      {std::string(64, 'a') + ".test", "longer than 63"},
      {"\xff.test", "not UTF-8"},
  };
  for (const auto& b : bad) {
    auto got = NormalDomainName(b.in);
    ASSERT_FALSE(got) << b.in;
    EXPECT_NE(got.error().Text().find(b.text), std::string::npos) << got.error().Text();
  }
  // Four labels of 62 letters, each with its dot, make 252 characters and "ab" makes 254, one over
  // the limit. Dropping the first letter gives 253, which must pass.
  std::string longest;
  for (int i = 0; i < 4; ++i) longest += std::string(62, 'a') + ".";
  longest += "ab";
  EXPECT_EQ(longest.size(), 254u);
  EXPECT_FALSE(NormalDomainName(longest));
  EXPECT_TRUE(NormalDomainName(longest.substr(1)));
}

}  // namespace
}  // namespace orvo::engines::ui::handlers::admin::domains
