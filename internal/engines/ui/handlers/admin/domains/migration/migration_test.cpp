/*
 * Runs the two filters of the migration page over tables of input and expected output, order
 * included.
 */
#include "internal/engines/ui/handlers/admin/domains/migration/migration.h"

#include <gtest/gtest.h>

namespace orvo::engines::ui::handlers::admin::domains::migration {
namespace {

using List = std::vector<std::string>;

TEST(MigrationPage, ServersKeptAndDropped) {
  // Fewer than two colons is enough to be kept, so the empty string passes. With more, an entry
  // needs both brackets: [::1 lacks the closing one and a:b:c has none.
  struct Case {
    List in, kept;
  } cases[] = {
      {{"mx.old.test", "mx.old.test:2525", "10.0.0.1", "10.0.0.1:25"},
       {"mx.old.test", "mx.old.test:2525", "10.0.0.1", "10.0.0.1:25"}},
      {{"[2001:db8::1]", "[2001:db8::1]:2525", "2001:db8::1", "::1", "[::1"},
       {"[2001:db8::1]", "[2001:db8::1]:2525"}},
      {{"2001:db8::1", "fe80::1"}, {}},
      {{"a:b:c"}, {}},
      {{""}, {""}},
  };
  for (const auto& tc : cases) EXPECT_EQ(FilterServers(tc.in), tc.kept) << tc.in.size();
}

TEST(MigrationPage, LocalEmailsOfTheDomainOnceEach) {
  // In the third row the display name is dropped and the plain address then counts as a repeat. In
  // the last row, two addresses in one entry do not read as one address.
  struct Case {
    List in, kept;
  } cases[] = {
      {{"a@example.test", "a@example.test", "b@example.test"},
       {"a@example.test", "b@example.test"}},
      {{"a@other.test", "a@sub.example.test", "nobody", "", "@example.test"}, {}},
      {{"Alice <alice@example.test>", "alice@example.test"}, {"alice@example.test"}},
      {{"a@example.test, b@example.test", "a b@example.test"}, {}},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(FilterLocalEmails(tc.in, "example.test"), tc.kept) << tc.in.front();
}

}  // namespace
}  // namespace orvo::engines::ui::handlers::admin::domains::migration
