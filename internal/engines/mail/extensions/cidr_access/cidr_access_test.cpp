// The policy with the domain switch in the settings database of the test
// run, and a small storage and directory of the test's own for the pools
// and groups.
#include "internal/engines/mail/extensions/cidr_access/cidr_access.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/common/trace/trace.h"
#include "internal/engines/mail/extensions/cidr_access/test_stand_ins.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::extensions::cidr_access {
namespace {

namespace sdb = plugins::settingsdb;
namespace trace = common::trace;
using common::Context;
using settings_v2::S;
using Items = std::vector<std::string>;

class Policy : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_v2::Init();
    db = sdb::pgsql::testing::OpenFresh(ctx);
    sdb::Settings.store(db.plugin);
    standIns = std::make_unique<testing::StandIns>(Items{"example.org", "other.org", "down.org"});
    storage = standIns->storage;
    directory = standIns->directory;
    directory->groups["joe@example.org"] = {"office", "vpn"};
    directory->groups["admin@other.org"] = {"admins"};
    storage->pools = {{"office", {"10.0.0.0/8", "192.0.2.7/32"}},
                      {"vpn", {"2001:db8::/32"}},
                      {"admins", {"198.51.100.0/24"}},
                      {"nobody", {"0.0.0.0/0"}}};
  }
  void TearDown() override {
    standIns.reset();
    sdb::Settings.store(nullptr);
  }
  std::string Outcome(const std::string& user, const std::string& master, const std::string& ip) {
    auto err = Check(ctx, user, master, ip);
    return err ? trace::UnTrace(err).Text() : "allowed";
  }

  Context ctx = Context::Background();
  sdb::pgsql::testing::Opened db;
  std::unique_ptr<testing::StandIns> standIns;
  std::shared_ptr<testing::Storage> storage;
  std::shared_ptr<testing::Directory> directory;
};

TEST_F(Policy, AddressesAgainstTheGroupsPools) {
  ASSERT_FALSE(SetEnabledForDom(ctx, "example.org", true));
  ASSERT_FALSE(SetEnabledForDom(ctx, "down.org", true));
  struct Case {
    std::string user, master, ip, want;
  };
  std::vector<Case> cases = {
      {"joe@example.org", "", "10.1.2.3", "allowed"},
      {"Joe@Example.org", "", "10.1.2.3", "allowed"},
      {"joe@example.org", "", "192.168.1.1", "access not found"},
      // A single address admits exactly itself.
      {"joe@example.org", "", "192.0.2.7", "allowed"},
      {"joe@example.org", "", "192.0.2.8", "access not found"},
      {"joe@example.org", "", "2001:db8::1", "allowed"},
      {"joe@example.org", "", "2001:db9::1", "access not found"},
      // The families never mix; a zone matches nothing.
      {"joe@example.org", "", "::ffff:10.1.2.3", "access not found"},
      {"joe@example.org", "", "2001:db8::1%eth0", "access not found"},
      {"joe@example.org", "", "not an ip", "ParseAddr(\"not an ip\"): unable to parse IP"},
      // Without a group, or with groups without pools: refused.
      {"ann@example.org", "", "10.1.2.3", "access not found"},
      // A failing directory is skipped: no groups.
      {"broken@example.org", "", "10.1.2.3", "access not found"},
      {"joe@down.org", "", "10.1.2.3", "storage down"},
      // A master-user login is judged by the master user: other.org is off.
      {"ann@example.org", "admin@other.org", "192.168.1.1", "allowed"},
      {"admin@other.org", "joe@example.org", "10.9.9.9", "allowed"},
      {"admin@other.org", "joe@example.org", "198.51.100.1", "access not found"},
      // Switched off: anything goes, whatever fails behind it.
      {"broken@other.org", "", "not an ip", "allowed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Outcome(c.user, c.master, c.ip), c.want) << c.user << " " << c.master << " " << c.ip;

  // The switch counts only where the storage keeps the groupware features.
  storage->cals = false;
  EXPECT_EQ(Outcome("joe@example.org", "", "192.168.1.1"), "allowed");
}

TEST_F(Policy, TheSwitchAndItsMove) {
  EXPECT_FALSE(GetEnabledForDom(ctx, "example.org"));  // never set
  EXPECT_FALSE(GetEnabledForDom(ctx, "unknown.org"));  // no storage
  ASSERT_FALSE(SetEnabledForDom(ctx, "example.org", true));
  EXPECT_TRUE(GetEnabledForDom(ctx, "example.org"));
  ASSERT_FALSE(MoveEnabledForDom(ctx, "example.org", "other.org"));
  EXPECT_TRUE(GetEnabledForDom(ctx, "other.org"));
  EXPECT_FALSE(GetEnabledForDom(ctx, "example.org"));
  EXPECT_EQ(db.Text(ctx, "select count(1)::text from cidr_access"), "1");

  // Without a settings database nothing moves and the switch reads off.
  sdb::Settings.store(nullptr);
  EXPECT_TRUE(MoveEnabledForDom(ctx, "other.org", "example.org"));
  EXPECT_FALSE(GetEnabledForDom(ctx, "other.org"));
  EXPECT_TRUE(SetEnabledForDom(ctx, "other.org", false));
}

}  // namespace
}  // namespace orvo::engines::mail::extensions::cidr_access
