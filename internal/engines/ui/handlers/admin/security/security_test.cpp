/*
 * Runs ListedIP over a table of texts and compares either the returned text or the error message.
 */
#include "internal/engines/ui/handlers/admin/security/security.h"

#include <gtest/gtest.h>

#include "internal/common/trace/trace.h"

namespace orvo::engines::ui::handlers::admin::security {
namespace {

TEST(ListedIP, AddressesAndNetworksTrimmed) {
  struct Case {
    std::string in, out;  // out empty: "Wrong IP format"
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {" 10.0.0.0/8\t", "10.0.0.0/8"},
      {"192.0.2.0/24", "192.0.2.0/24"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"256.1.1.1", ""},
      {"a b", ""},
      {"", ""},
      {"10.0.0.0/33", ""},
      {"10.0.0.0/", ""},
      {"10.0.0", ""},
      {"example.org", ""},
  };
  for (const auto& c : cases) {
    auto got = ListedIP(c.in);
    // An empty expected text can stand for failure because ListedIP refuses empty input and so has
    // no empty success.
    if (c.out.empty()) {
      ASSERT_FALSE(got) << c.in;
      // UnTrace strips what trace::Trace added, leaving the bare message to compare.
      EXPECT_EQ(common::trace::UnTrace(got.error()).Text(), "Wrong IP format") << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.out);
    }
  }
}

}  // namespace
}  // namespace orvo::engines::ui::handlers::admin::security
