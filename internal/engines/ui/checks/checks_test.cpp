/*
 * Pins down the answers of the input checks: which values pass, and the exact text a refused one
 * produces. A check returns an error that converts to true on refusal, so EXPECT_FALSE marks an
 * accepted value and EXPECT_TRUE a refused one. The tables run through a shared Case row, and T
 * turns an error into the text that is compared.
 */
#include "internal/engines/ui/checks/checks.h"

#include <gtest/gtest.h>

#include "internal/common/trace/trace.h"

namespace orvo::engines::ui::checks {
namespace {

// Goes through UnTrace first, so the expectations can compare the bare message for equality.
std::string T(const orvo::Error& e) { return common::trace::UnTrace(e).Text(); }

struct Case {
  const char* value;
  bool good;
};

// The value must be the bare address and nothing else: a display name, angle brackets, a trailing
// comment, a list or a quoted local part is refused even where mail syntax would allow it.
TEST(Checks, AddressTakesOneBareAddressOnly) {
  const Case cases[] = {
      {"alice@example.com", true},
      {"a.b+tag@sub.example.com", true},
      {"alice", false},
      {"alice example.com", false},
      {"alice @example.com", false},
      {"ali ce@example.com", false},
      {"Alice <alice@example.com>", false},
      {"<alice@example.com>", false},
      {"alice@example.com, bob@example.com", false},
      {"alice@example.com (comment)", false},
      {"\"a b\"@example.com", false},
      {"not an address", false},
      {"", false},
      {"@example.com", false},
  };
  for (const auto& c : cases) {
    auto err = Address("Email", c.value);
    EXPECT_EQ(!err, c.good) << c.value;
    if (err) {
      EXPECT_EQ(T(err), "Email must be an address") << c.value;
    }
  }
}

// The domain is compared without regard to case, so Example.COM passes for example.com.
TEST(Checks, AddressOfTheRoutesDomain) {
  EXPECT_FALSE(AddressOf("Email", "alice@Example.COM", "example.com"));
  auto err = AddressOf("Email", "alice@other.org", "example.com");
  ASSERT_TRUE(err);
  EXPECT_EQ(T(err), "Email must be an address of example.com");
  // The domain has to match as a whole; one that merely begins with example.com is refused.
  err = AddressOf("Email", "alice@example.com.evil", "example.com");
  EXPECT_TRUE(err);
  // A value that is no address at all gets the plain address message, without the domain.
  err = AddressOf("Email", "alice", "example.com");
  ASSERT_TRUE(err);
  EXPECT_EQ(T(err), "Email must be an address");
}

// An empty list passes. Entries are counted from 1 in the message, so the bad value at index 1 is
// reported as entry 2.
TEST(Checks, AddressesNameTheEntry) {
  EXPECT_FALSE(Addresses("AlternateEmails", {}));
  EXPECT_FALSE(Addresses("AlternateEmails", {"a@x.org", "b@y.org"}));
  auto err = Addresses("AlternateEmails", {"a@x.org", "not an address"});
  ASSERT_TRUE(err);
  EXPECT_EQ(T(err), "AlternateEmails entry 2 must be an address");
}

// A host name may be a single label and may end in one dot, but a lone dot, an empty label, an
// underscore or a hyphen at either end of a label is refused.
TEST(Checks, HostNamesAndIPs) {
  const Case hosts[] = {
      {"mail.example.com", true},
      {"mail.example.com.", true},
      {"localhost", true},
      {"xn--bcher-kva.example", true},
      {"a-b.c", true},
      {"mail example.com", false},
      {"<b>mail</b>", false},
      {"-mail.example.com", false},
      {"mail-.example.com", false},
      {"mail..example.com", false},
      {".", false},
      {"", false},
      {"under_score.example", false},
  };
  for (const auto& c : hosts) EXPECT_EQ(!HostName("Main.ServerName", c.value), c.good) << c.value;
  auto err = HostName("Main.ServerName", "my server <b>");
  ASSERT_TRUE(err);
  EXPECT_EQ(T(err), "Main.ServerName must be a host name");

  // An IP is a plain IPv4 or IPv6 address: the unspecified ones pass, while a leading space or a
  // prefix length such as /8 does not.
  const Case ips[] = {
      {"0.0.0.0", true},    {"127.0.0.1", true},   {"::", true},
      {"fe80::1", true},    {"not-an-ip", false},  {"10.0.0.300", false},
      {" 10.0.0.1", false}, {"10.0.0.0/8", false}, {"", false},
  };
  for (const auto& c : ips) EXPECT_EQ(!IP("IMAP.IMAPListenIP", c.value), c.good) << c.value;
  EXPECT_EQ(T(IP("IMAP.IMAPListenIP", "not-an-ip")), "IMAP.IMAPListenIP must be an IP address");

  // Host takes either form, a name or an IP address.
  EXPECT_FALSE(Host("Host", "db.example.com"));
  EXPECT_FALSE(Host("Host", "::1"));
  EXPECT_TRUE(Host("Host", "db host"));
}

TEST(Checks, NumbersAndTheFirstRefusal) {
  EXPECT_FALSE(Port("Port", 1));
  EXPECT_FALSE(Port("Port", 65535));
  EXPECT_TRUE(Port("Port", 0));
  EXPECT_EQ(T(Port("WebHttpPort", 70000)), "WebHttpPort must be a port number from 1 to 65535");
  EXPECT_FALSE(NotNegative("Quota", 0));
  EXPECT_EQ(T(NotNegative("Quota", -5)), "Quota must not be negative");
  // Blanks and tabs alone count as empty.
  EXPECT_EQ(T(NotEmpty("Name", " \t")), "Name must not be empty");

  // First keeps the earliest refusal. A passes and leaves err unset, B sets it, and C, which fails
  // as well, does not replace it.
  First f;
  f(Port("A", 80));
  f(NotNegative("B", -1));
  f(Port("C", 0));
  ASSERT_TRUE(f.err);
  EXPECT_EQ(T(f.err), "B must not be negative");
}

}  // namespace
}  // namespace orvo::engines::ui::checks
