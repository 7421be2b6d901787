#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace orvo::plugins::mailstorage::pgsql2::tools {
namespace {

// The prefix names the tables of every mailbox there is: it is the SHA-1 of
// the address, whichever way it is computed, from any thread.
TEST(MailboxPrefix, IsTheSha1OfTheAddressInLowerHex) {
  struct Case {
    std::string address, prefix;
  } cases[] = {
      {"u@example.org", "9917c28267b0cc06842e322f53299c6ff3eb0d33"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetPrefix(c.address), c.prefix) << c.address;
    EXPECT_TRUE(IsMailboxPrefix(GetPrefix(c.address)));
  }
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&g] { g = GetPrefix("u@example.org"); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, cases[0].prefix);
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::tools
