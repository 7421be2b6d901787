// Migration-mode rows, against the test run's PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"

namespace orvo::plugins::settingsdb::pgsql {
namespace {

using common::Context;
using testing::Opened;
using testing::OpenFresh;
using Items = std::vector<std::string>;

// Each test works on a plugin opened on a new, empty database. The operations go through the
// plugin, while Rows and o.Run use plain SQL on the tables, which shows creation times that the
// plugin's answers do not carry.
class SettingsDbMigrationMode : public ::testing::Test {
 protected:
  void SetUp() override { o = OpenFresh(ctx); }
  // The parameters the tests share, differing only in the address list; a test that needs other
  // values changes the returned copy.
  types::MigrationMode Params(Items emails) {
    types::MigrationMode m;
    m.Domain = "example.org";
    m.Enabled = true;
    m.VirtualDomain = "old.example.org";
    m.OtherServers = {"mx1:25", "[2001:db8::1]"};
    m.Emails = std::move(emails);
    return m;
  }
  // The address rows as the database holds them, with their creation times.
  std::string Rows() {
    // string_agg over no rows yields null, so coalesce turns an empty table into empty text. The
    // order by email makes two answers comparable, whatever order the rows were written in.
    return o.Text(ctx,
                  "select coalesce(string_agg(email || '@' || created_at::text, ' ' order by "
                  "email), '') from migration_mode_emails");
  }
  Context ctx = Context::Background();
  Opened o;
};

TEST_F(SettingsDbMigrationMode, PutReadAndDeleteParameters) {
  auto& p = *o.plugin;
  auto none = p.GetMigrationModeParams(ctx, "example.org");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);
  auto servers = p.GetMigrationModeOtherServers(ctx, "example.org");
  ASSERT_FALSE(servers);
  // Without a row this read fails with ErrNoRows, whereas the parameter read above gives an empty
  // optional and the two text reads below give empty text.
  EXPECT_TRUE(common::trace::Is(servers.error(), common::dbi::pgpool::ErrNoRows));
  EXPECT_EQ(*p.GetMigrationModeVirtualDomain(ctx, "example.org"), "");
  EXPECT_EQ(*p.GetMigrationModeDomainByVirtualDomain(ctx, "old.example.org"), "");
  EXPECT_FALSE(*p.MigrationModeEnabledForDomain(ctx, "example.org"));

  // An Error is true when something failed, so ASSERT_FALSE asserts that the put succeeded.
  ASSERT_FALSE(p.PutMigrationModeParams(ctx, Params({"b@example.org", "a@example.org"})));
  auto got = p.GetMigrationModeParams(ctx, "example.org");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Domain, "example.org");
  EXPECT_TRUE((*got)->Enabled);
  EXPECT_EQ((*got)->VirtualDomain, "old.example.org");
  EXPECT_EQ((*got)->OtherServers, (Items{"mx1:25", "[2001:db8::1]"}));
  auto emails = (*got)->Emails;
  // The test expects no particular order of the addresses inside the parameters, so it sorts a
  // copy. GetMigrationModeEmails must answer in sorted order by itself, although b was put before
  // a.
  std::sort(emails.begin(), emails.end());
  EXPECT_EQ(emails, (Items{"a@example.org", "b@example.org"}));
  EXPECT_EQ(*p.GetMigrationModeEmails(ctx, "example.org"),
            (Items{"a@example.org", "b@example.org"}));
  EXPECT_EQ(*p.GetMigrationModeOtherServers(ctx, "example.org"), (*got)->OtherServers);
  EXPECT_EQ(*p.GetMigrationModeVirtualDomain(ctx, "example.org"), "old.example.org");
  EXPECT_EQ(*p.GetMigrationModeDomainByVirtualDomain(ctx, "old.example.org"), "example.org");
  EXPECT_TRUE(*p.MigrationModeEnabledForDomain(ctx, "example.org"));
  EXPECT_TRUE(*p.LocalEmailInMigrationMode(ctx, "example.org", "a@example.org"));
  EXPECT_FALSE(*p.LocalEmailInMigrationMode(ctx, "example.org", "A@example.org"));
  // An address counts only together with the domain it was stored under.
  EXPECT_FALSE(*p.LocalEmailInMigrationMode(ctx, "other.org", "a@example.org"));

  // An update changes the row in place.
  auto off = Params({"a@example.org"});
  off.Enabled = false;
  off.VirtualDomain = "legacy.example.org";
  off.OtherServers = {};
  ASSERT_FALSE(p.PutMigrationModeParams(ctx, off));
  EXPECT_FALSE(*p.MigrationModeEnabledForDomain(ctx, "example.org"));
  // The row still exists, so its emptied server list reads as an empty list and not as ErrNoRows.
  EXPECT_EQ(*p.GetMigrationModeOtherServers(ctx, "example.org"), Items{});
  // The put replaced the virtual domain, so the old name no longer leads to example.org.
  EXPECT_EQ(*p.GetMigrationModeDomainByVirtualDomain(ctx, "old.example.org"), "");

  ASSERT_FALSE(p.DeleteMigrationModeParams(ctx, "example.org"));
  EXPECT_FALSE(*p.GetMigrationModeParams(ctx, "example.org"));
  EXPECT_FALSE(*p.LocalEmailInMigrationMode(ctx, "example.org", "a@example.org"));
  // Looks at the table itself: the address rows are gone too, not merely out of reach of the
  // lookups.
  EXPECT_EQ(Rows(), "");
}

TEST_F(SettingsDbMigrationMode, PuttingAddressesChangesOnlyTheRowsThatDiffer) {
  auto& p = *o.plugin;
  ASSERT_FALSE(p.PutMigrationModeParams(ctx, Params({"a@example.org", "b@example.org"})));
  // Back-dates the rows. A row that a later put deleted and inserted again would carry the current
  // time, so Rows would show the difference.
  o.Run(ctx, "update migration_mode_emails set created_at = '2020-01-01T00:00:00Z'");
  std::string before = Rows();

  // The same list again touches no row.
  ASSERT_FALSE(p.PutMigrationModeParams(ctx, Params({"b@example.org", "a@example.org"})));
  EXPECT_EQ(Rows(), before);

  // One kept, one gone, one new given twice and stored once.
  ASSERT_FALSE(
      p.PutMigrationModeParams(ctx, Params({"b@example.org", "c@example.org", "c@example.org"})));
  EXPECT_EQ(*p.GetMigrationModeEmails(ctx, "example.org"),
            (Items{"b@example.org", "c@example.org"}));
  // b still has its back-dated time, which proves that the put left its row alone instead of
  // rewriting the whole list.
  EXPECT_NE(Rows().find("b@example.org@2020-01-01"), std::string::npos) << Rows();

  // An empty list removes every address and keeps the domain's row.
  ASSERT_FALSE(p.PutMigrationModeParams(ctx, Params({})));
  EXPECT_EQ(Rows(), "");
  EXPECT_TRUE(*p.MigrationModeEnabledForDomain(ctx, "example.org"));
}

TEST_F(SettingsDbMigrationMode, AFailedPutLeavesEverythingAsItWas) {
  auto& p = *o.plugin;
  ASSERT_FALSE(p.PutMigrationModeParams(ctx, Params({"a@example.org"})));
  // From here on the database refuses an address that begins with x, so the next put fails on one
  // address while its other changes are valid.
  o.Run(ctx, "alter table migration_mode_emails add constraint no_x check (email not like 'x%')");
  auto changed = Params({"b@example.org", "x@example.org"});
  changed.VirtualDomain = "new.example.org";
  EXPECT_TRUE(p.PutMigrationModeParams(ctx, changed));
  EXPECT_EQ(*p.GetMigrationModeVirtualDomain(ctx, "example.org"), "old.example.org");
  EXPECT_EQ(*p.GetMigrationModeEmails(ctx, "example.org"), Items{"a@example.org"});
}

}  // namespace
}  // namespace orvo::plugins::settingsdb::pgsql
