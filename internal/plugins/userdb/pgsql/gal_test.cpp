/*
 * Drives the provider's address list end to end against a real PostgreSQL database. The fixture
 * registers a source "s1", starts the plugin on it and stores one user, one group and one redirect
 * through the plugin's own write methods, so the records pass normalisation before a test reads
 * them back. One test then looks up single addresses, the other reads the whole list and checks
 * its order.
 */
#include "internal/plugins/userdb/pgsql/gal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/userdb/pgsql/plugin.h"
#include "internal/plugins/userdb/settings.h"
#include "internal/settings_v2/settings.h"

namespace orvo::plugins::userdb::pgsql {
namespace {

namespace pgtest = common::dbi::pgtest;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Errors gather trace data on their way up; it is taken off here so that the bare message can be
// compared.
std::string Text(const orvo::Error& e) { return common::trace::UnTrace(e).Text(); }

// A provider on a new database, filled through the plugin itself.
class PgGAL : public ::testing::Test {
 protected:
  void SetUp() override {
    // Init has to come before the first AddOrEdit call, because the plugin has no pool object
    // until then and answers with ErrClosedPool.
    settings_v2::Init();
    auto cfg = pgtest::NewDatabase();
    ASSERT_TRUE(cfg) << cfg.error().Text();
    auto p = std::static_pointer_cast<ConnParams>(plugin->GetEmptySettings());
    p->PluginName = std::string(PluginName);
    p->SourceID = "s1";
    p->MailDomain = "a.org";
    p->Host = cfg->Host;
    p->Port = cfg->Port;
    p->Db = cfg->Database;
    p->User = cfg->User;
    p->Pass = cfg->Password;
    settings_v2::S->System.UserDBProviders.Append("s1", p);
    ASSERT_TRUE(plugin->Init(ctx));

    auto u = std::make_shared<types::User>();
    u->Email = "Ann@a.org";
    u->Password = "pw";
    u->DisplayName = "Ann Example";
    u->AlternateEmails = {"ann.alt@a.org", "ann2@a.org"};
    u->Quota = -1;
    ASSERT_FALSE(plugin->AddOrEditUser(ctx, "s1", u));
    auto g = std::make_shared<types::Group>();
    g->Name = "Team";
    g->Email = "team@a.org";
    g->AlternateEmails = {"crew@a.org"};
    ASSERT_FALSE(plugin->AddOrEditGroup(ctx, "s1", g));
    auto r = std::make_shared<types::Redirect>();
    r->Name = "Sales desk";
    r->Email = "sales@a.org";
    r->Destinations = {"ann@a.org"};
    ASSERT_FALSE(plugin->AddOrEditRedirect(ctx, "s1", r));
  }
  // Cancelling the pass runs the callback that Init registered, which closes the pools.
  void TearDown() override { stop(); }

  // Members are initialised in the order of their declaration, so pass must stay above ctx and
  // stop, which copy from it.
  std::pair<Context, common::CancelFunc> pass = common::WithCancel(Context::Background());
  Context ctx = pass.first;
  common::CancelFunc stop = pass.second;
  std::shared_ptr<pgsqlUserDB> plugin = std::make_shared<pgsqlUserDB>();
};

TEST_F(PgGAL, SingleEntries) {
  // Trimmed and lower-cased first; a user with its alternate addresses.
  auto ann = plugin->GetGALObjectInfo(ctx, "s1", "  ANN@a.org ");
  ASSERT_TRUE(ann && *ann) << (ann ? "" : ann.error().Text());
  EXPECT_EQ((*ann)->Email, "ann@a.org");
  EXPECT_EQ((*ann)->DisplayName, "Ann Example");
  EXPECT_THAT((*ann)->AltEmails, UnorderedElementsAre("ann.alt@a.org", "ann2@a.org"));

  auto team = plugin->GetGALObjectInfo(ctx, "s1", "team@a.org");
  ASSERT_TRUE(team && *team);
  EXPECT_EQ((*team)->DisplayName, "Team");
  EXPECT_TRUE((*team)->AltEmails.empty());
  auto sales = plugin->GetGALObjectInfo(ctx, "s1", "sales@a.org");
  ASSERT_TRUE(sales && *sales);
  EXPECT_EQ((*sales)->DisplayName, "Sales desk");

  // Alternate addresses of users and groups find nothing.
  for (std::string miss : {"ann.alt@a.org", "crew@a.org", "nobody@a.org"})
    EXPECT_EQ(Text(plugin->GetGALObjectInfo(ctx, "s1", miss).error()), "no user with this email")
        << miss;
}

TEST_F(PgGAL, WholeListIsGroupsThenUsersThenRedirects) {
  // With one record of each kind this fixes the order between the kinds, not the order within one.
  auto all = plugin->GetGALAllObjectsInfos(ctx, "s1");
  ASSERT_TRUE(all) << all.error().Text();
  std::vector<std::string> seen;
  for (const auto& e : *all) {
    seen.push_back(e->Email + "=" + e->DisplayName);
    EXPECT_TRUE(e->AltEmails.empty());
  }
  EXPECT_THAT(seen,
              ElementsAre("team@a.org=Team", "ann@a.org=Ann Example", "sales@a.org=Sales desk"));
  // Both calls must refuse an unknown source with the same message; its wording is left open here.
  EXPECT_EQ(Text(plugin->GetGALAllObjectsInfos(ctx, "nope").error()),
            Text(plugin->GetGALObjectInfo(ctx, "nope", "ann@a.org").error()));
}

}  // namespace
}  // namespace orvo::plugins::userdb::pgsql
