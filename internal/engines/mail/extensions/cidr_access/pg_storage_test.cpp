// The policy with the PostgreSQL storage keeping the pools: what the
// administration saves through the storage decides the next login.
#include <gtest/gtest.h>

#include <type_traits>

#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/mail/extensions/cidr_access/cidr_access.h"
#include "internal/engines/mail/extensions/cidr_access/test_stand_ins.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/mailstorage/pgsql2/services_fixture.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::extensions::cidr_access {
namespace {

namespace sdb = plugins::settingsdb;
namespace pgsql2 = plugins::mailstorage::pgsql2;
namespace trace = common::trace;
using common::Context;

// The switch counts only where the storage offers the groupware features;
// until the PostgreSQL storage answers the calendar operations itself, the
// test gives it refusing ones that offer them.
template <class Base>
class WithCalendars : public Base, public testing::RefusedCalendars {
 public:
  // With false here GetEnabledForDom would read as off, and the logins expected to be refused
  // would be allowed.
  bool SupportsCalsFeatures() override { return true; }
};
using Storage =
    std::conditional_t<std::is_base_of_v<plugins::mailstorage::Calendars, pgsql2::pgStorage>,
                       pgsql2::pgStorage, WithCalendars<pgsql2::pgStorage>>;

// Check finds its storage, directory and switch through global objects, so the fixture puts its
// own there before each test and clears or restores them afterwards.
class PolicyOnPgStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_v2::Init();
    settingsDb = sdb::pgsql::testing::OpenFresh(ctx);
    sdb::Settings.store(settingsDb.plugin);
    auto cfg = common::dbi::pgtest::NewDatabase();
    // A fatal failure leaves SetUp and skips the test body, so *cfg is never read without a value.
    ASSERT_TRUE(cfg) << cfg.error().Text();

    auto pool = plugins::pool::NewPluginPool();
    ASSERT_FALSE(
        pool->Set(std::string(pgsql2::PluginName), plugins::base::TypeMailStorage, storage));
    ASSERT_FALSE(pool->Set("testDirectory", plugins::base::TypeUserDB, directory));
    // The previous pool is kept for TearDown to put back.
    saved = plugins::pool::Pool.exchange(pool);
    // Both domains use the same database, so the test can show that pools with equal names stay
    // apart by domain.
    for (const std::string domain : {"example.org", "other.org"}) {
      settings_v2::S->System.MailStorages.Append(domain, pgsql2::EntryOn(*cfg, domain));
      auto udb = std::make_shared<plugins::userdb::ConnParams>();
      udb->PluginName = "testDirectory";
      // Each domain has its own source, such as "src-example.org", but both are served by the one
      // directory object.
      udb->SourceID = "src-" + domain;
      udb->MailDomain = domain;
      settings_v2::S->System.UserDBProviders.Append(udb->SourceID, udb);
    }
    ASSERT_TRUE(storage->Init(root));
    // joe has two groups, so he can lose one way in and keep the other; ann shares the group name
    // "office" from another domain.
    directory->groups["joe@example.org"] = {"office", "vpn"};
    directory->groups["ann@other.org"] = {"office"};
  }
  // The pool is swapped back and the fixture's storage pointer dropped before the context given to
  // its Init is cancelled.
  void TearDown() override {
    plugins::pool::Pool.store(saved);
    storage.reset();
    cancel();
    sdb::Settings.store(nullptr);
    settings_v2::Init();
  }

  // With id 0 the pool is new; with the id of a stored pool it replaces that pool's addresses.
  std::int64_t SavePool(const std::string& domain, const std::string& name,
                        std::vector<std::string> ips, std::int64_t id = 0) {
    types::CIDRAccessPool pl{.ID = id, .Name = name, .Domain = domain, .IPs = std::move(ips)};
    auto err = storage->AddUpdateCIDRAccessPool(ctx, domain, pl);
    // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value.
    EXPECT_FALSE(err) << err.Text();
    // The save returns only an error, so the id is read back by listing under the name, which must
    // give exactly one pool. A failed listing gives 0.
    auto page = storage->GetCIDRAccessPoolsList(ctx, domain, {name, 0, 0});
    EXPECT_TRUE(page && page->Items.size() == 1);
    return page && !page->Items.empty() ? page->Items[0].ID : 0;
  }
  // Ties a group to a pool by the pool's ID alone; its name and addresses stay unset.
  void Bind(const std::string& domain, const std::string& group, std::int64_t pool) {
    types::CIDRAccessPolicy policy{.GroupName = group, .Pools = {}};
    policy.Pools.push_back(std::make_shared<types::CIDRAccessPool>());
    policy.Pools[0]->ID = pool;
    auto err = storage->AddCIDRAccessPolicy(ctx, domain, policy);
    EXPECT_FALSE(err) << err.Text();
  }
  // The empty master user makes Check judge the user itself. UnTrace takes off what Trace added,
  // so the plain text can be compared.
  std::string Outcome(const std::string& user, const std::string& ip) {
    auto err = Check(ctx, user, "", ip);
    return err ? trace::UnTrace(err).Text() : "allowed";
  }

  Context ctx = Context::Background();
  // Must follow ctx, from which it is made, and precede root and cancel, which refer into it;
  // members are initialised in the order of declaration.
  std::pair<Context, common::CancelFunc> rootPair = common::WithCancel(ctx);
  Context& root = rootPair.first;
  common::CancelFunc& cancel = rootPair.second;
  sdb::pgsql::testing::Opened settingsDb;
  std::shared_ptr<Storage> storage = std::make_shared<Storage>();
  std::shared_ptr<testing::Directory> directory =
      std::make_shared<testing::Directory>("testDirectory");
  std::shared_ptr<plugins::pool::PluginEngine> saved;
};

// The steps build on each other, so their order matters: each change to the pools is followed by
// new logins that must already see it.
TEST_F(PolicyOnPgStorage, TheStoredPoolsDecideTheNextLogin) {
  // Pool and group names are equal here, but only Bind links them.
  auto office = SavePool("example.org", "office", {"10.0.0.0/8"});
  auto vpn = SavePool("example.org", "vpn", {"2001:db8::/32"});
  Bind("example.org", "office", office);
  Bind("example.org", "vpn", vpn);
  // The same names in a domain on the same database admit other addresses.
  Bind("other.org", "office", SavePool("other.org", "office", {"198.51.100.0/24"}));
  ASSERT_FALSE(SetEnabledForDom(ctx, "example.org", true));
  ASSERT_FALSE(SetEnabledForDom(ctx, "other.org", true));

  EXPECT_EQ(Outcome("joe@example.org", "10.1.2.3"), "allowed");
  EXPECT_EQ(Outcome("joe@example.org", "2001:db8::5"), "allowed");
  // This address lies in the "office" pool of other.org, which must not count for example.org.
  EXPECT_EQ(Outcome("joe@example.org", "198.51.100.1"), "access not found");
  EXPECT_EQ(Outcome("ann@other.org", "198.51.100.1"), "allowed");
  EXPECT_EQ(Outcome("ann@other.org", "10.1.2.3"), "access not found");

  // A change on this node counts from the next login on.
  SavePool("example.org", "office", {"192.0.2.0/24"}, office);
  EXPECT_EQ(Outcome("joe@example.org", "10.1.2.3"), "access not found");
  EXPECT_EQ(Outcome("joe@example.org", "192.0.2.9"), "allowed");
  ASSERT_FALSE(storage->DeleteCIDRAccessPolicy(ctx, "example.org", "office"));
  EXPECT_EQ(Outcome("joe@example.org", "192.0.2.9"), "access not found");
  EXPECT_EQ(Outcome("joe@example.org", "2001:db8::5"), "allowed");
  // Here the pool goes while the "vpn" group's policy was not deleted; the group then admits no
  // address.
  ASSERT_FALSE(storage->DeleteCIDRAccessPool(ctx, "example.org", vpn));
  EXPECT_EQ(Outcome("joe@example.org", "2001:db8::5"), "access not found");

  // Switched off, the pools do not matter.
  ASSERT_FALSE(SetEnabledForDom(ctx, "example.org", false));
  EXPECT_EQ(Outcome("joe@example.org", "203.0.113.1"), "allowed");
}

}  // namespace
}  // namespace orvo::engines::mail::extensions::cidr_access
