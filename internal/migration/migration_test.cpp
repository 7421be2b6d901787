/*
 * Runs the migration helpers against a real settings database, opened fresh for each fixture test
 * and published through the global Settings pointer, where the helpers find it. Each test first
 * stores a domain with SetSettings and then checks what the look-ups make of it. The last test
 * runs without a database and checks which helpers answer negatively and which ones fail.
 */
#include "internal/migration/migration.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/plugins/settingsdb/pgsql/test_plugin.h"

namespace orvo::migration {
namespace {

namespace sdb = plugins::settingsdb;
using Items = std::vector<std::string>;

class MigrationMode : public ::testing::Test {
 protected:
  void SetUp() override {
    o = sdb::pgsql::testing::OpenFresh(ctx);
    sdb::Settings.store(o.plugin);
  }
  // The pointer is global, so it is cleared here; otherwise a later test would find this test's
  // database.
  void TearDown() override { sdb::Settings.store(nullptr); }
  Context ctx = Context::Background();
  // A member and not a local of SetUp, so that what was opened lasts for the whole test.
  sdb::pgsql::testing::Opened o;
};

TEST_F(MigrationMode, AddressesMoveBetweenADomainAndItsVirtualDomain) {
  // A set Error tests as true, so ASSERT_FALSE means that the call succeeded. The mixed-case
  // address is there for the lower-casing checks below.
  ASSERT_FALSE(SetSettings(ctx, "example.org", "old.example.org",
                           {"Moved@Example.org", "done@example.org"}, {"mx1:25"}));
  EXPECT_TRUE(EnabledForDom(ctx, "example.org"));
  EXPECT_FALSE(EnabledForDom(ctx, "other.org"));
  EXPECT_EQ(*VirtualDomByDom(ctx, "example.org"), "old.example.org");
  // An unknown domain is no error here but an empty string.
  EXPECT_EQ(*VirtualDomByDom(ctx, "other.org"), "");
  EXPECT_EQ(DomByVirtualDom(ctx, "old.example.org"), "example.org");
  EXPECT_EQ(DomByVirtualDom(ctx, "example.org"), std::nullopt);

  struct Case {
    std::string address, fromVirtual, toVirtual, domByEmail;
    bool inVirtual;
  };
  // The second row shows the difference in case handling: only ToVirtualEmail lower-cases, and
  // only when it rewrites. The first row stays as it is under ToVirtualEmail because
  // old.example.org is not itself a domain in migration mode.
  std::vector<Case> cases = {
      {"user@old.example.org", "user@example.org", "user@old.example.org", "example.org", true},
      {"User@Example.ORG", "User@Example.ORG", "user@old.example.org", "User@Example.ORG", false},
      {"User@Other.org", "User@Other.org", "User@Other.org", "User@Other.org", false},
      {"no-at-sign", "no-at-sign", "no-at-sign", "no-at-sign", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromVirtualEmail(ctx, c.address), c.fromVirtual) << c.address;
    auto to = ToVirtualEmail(ctx, c.address);
    ASSERT_TRUE(to) << to.error().Text();
    EXPECT_EQ(*to, c.toVirtual) << c.address;
    EXPECT_EQ(DomByVirtualEmail(ctx, c.address), std::make_pair(c.domByEmail, c.inVirtual))
        << c.address;
  }

  // The addresses are stored lower-cased and looked up lower-cased.
  EXPECT_EQ(*GetLocalEmails(ctx, "example.org"), (Items{"done@example.org", "moved@example.org"}));
  EXPECT_TRUE(IsLocalEmail(ctx, "MOVED@example.org"));
  // Not in the stored list, so this mailbox counts as not yet moved although its domain is in
  // migration mode.
  EXPECT_FALSE(IsLocalEmail(ctx, "later@example.org"));

  ASSERT_FALSE(DelSettings(ctx, "example.org"));
  EXPECT_FALSE(EnabledForDom(ctx, "example.org"));
  EXPECT_FALSE(IsLocalEmail(ctx, "moved@example.org"));
  // Without the settings the former virtual domain is an ordinary one, so nothing is rewritten.
  EXPECT_EQ(FromVirtualEmail(ctx, "user@old.example.org"), "user@old.example.org");
}

TEST_F(MigrationMode, OtherServersAreKeptWhenTheirPortCanBeToldApart) {
  ASSERT_FALSE(SetSettings(ctx, "example.org", "old.example.org", {},
                           {"mx1:25", "mx2", "[2001:db8::1]:2525", "[2001:db8::2]", "2001:db8::1",
                            "192.0.2.1:25", "[2001:db8::3]:25:26"}));
  // Five of the seven entries remain. The bare IPv6 address and the one with two port-like endings
  // are gone, and the order is kept.
  EXPECT_EQ(*GetOtherServers(ctx, "example.org"),
            (Items{"mx1:25", "mx2", "[2001:db8::1]:2525", "[2001:db8::2]", "192.0.2.1:25"}));
  // Unlike VirtualDomByDom, this look-up fails for an unknown domain.
  EXPECT_FALSE(GetOtherServers(ctx, "other.org"));
}

TEST_F(MigrationMode, OtherServersResolveToTheirAddressesOnceEach) {
  // Six entries for at least three addresses: the two IPv6 and the two IPv4 entries each fall
  // together, and names under .invalid are reserved never to resolve.
  ASSERT_FALSE(SetSettings(ctx, "example.org", "old.example.org", {},
                           {"localhost:25", "[2001:db8::1]:25", "[2001:db8::1]", "192.0.2.1:2525",
                            "192.0.2.1", "unknown-host.invalid:25"}));
  auto ips = GetOtherServersIPs(ctx, "example.org");
  ASSERT_TRUE(ips) << ips.error().Text();
  // localhost gives at least 127.0.0.1 (and ::1 where the hosts file says so).
  ASSERT_GE(ips->size(), 3u);
  EXPECT_EQ(ips->front(), "127.0.0.1");
  // Counted from the end, because localhost can put one or two addresses in front.
  Items rest(ips->end() - 2, ips->end());
  EXPECT_EQ(rest, (Items{"[2001:db8::1]", "192.0.2.1"}));
  for (const auto& ip : *ips) EXPECT_EQ(std::count(ips->begin(), ips->end(), ip), 1) << ip;
  EXPECT_FALSE(GetOtherServersIPs(ctx, "other.org"));
}

TEST(MigrationModeClosed, WithoutASettingsDatabaseFlagsAreNegativeAndTheRestFails) {
  auto ctx = Context::Background();
  sdb::Settings.store(nullptr);
  EXPECT_FALSE(EnabledForDom(ctx, "example.org"));
  EXPECT_FALSE(IsLocalEmail(ctx, "a@example.org"));
  EXPECT_EQ(DomByVirtualDom(ctx, "old.example.org"), std::nullopt);
  // The failed look-up reads as "not in migration mode", so the address comes back with its
  // capital letter and without an error.
  EXPECT_EQ(*ToVirtualEmail(ctx, "A@example.org"), "A@example.org");
  EXPECT_FALSE(VirtualDomByDom(ctx, "example.org"));
  EXPECT_TRUE(SetSettings(ctx, "example.org", "v", {}, {}));
}

}  // namespace
}  // namespace orvo::migration
