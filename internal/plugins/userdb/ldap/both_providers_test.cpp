// A mail domain served by a PostgreSQL and an LDAP provider at once, as the
// server's fan-out sees it. Needs both servers of the test run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/userdb/fanout.h"
#include "internal/plugins/userdb/ldap/ldaptest/ldaptest.h"
#include "internal/plugins/userdb/ldap/plugin.h"
#include "internal/plugins/userdb/pgsql/plugin.h"
#include "internal/settings_v2/settings.h"

namespace orvo::plugins::userdb::ldap {
namespace {

using ::testing::UnorderedElementsAre;
namespace lt = ldaptest;

// Each test gets a fresh settings tree, a new plugin object and a context of its own, so no cached
// answer passes from one test to the next.
class Plugin : public ::testing::Test {
 protected:
  // The order matters: Init() makes the tree that Register() writes to, and building the record
  // first loads the server parameters, which sets the CA file before libldap is first used. Init()
  // of the plugin comes last and hangs its caches on ctx.
  void SetUp() override {
    settings_v2::Init();
    p = lt::Provider("both");
    lt::Register(p);
    ASSERT_TRUE(plugin->Init(ctx));
  }
  // Ending ctx also stops the expiry tasks of the caches made from it.
  void TearDown() override { stop(); }

  // Members are initialised in the order they are declared, so pass has to stand before ctx and
  // stop, which copy its two halves.
  std::pair<Context, common::CancelFunc> pass = common::WithCancel(Context::Background());
  Context ctx = pass.first;
  common::CancelFunc stop = pass.second;
  std::shared_ptr<ldapUserDB> plugin = std::make_shared<ldapUserDB>();
  std::shared_ptr<LdapConnectionParams> p;
};
// A domain served by a PostgreSQL and an LDAP provider at once, both in the
// address list, as the server's fan-out sees it.
TEST_F(Plugin, AddressListAndLoginsOverBothProviders) {
  auto cfg = common::dbi::pgtest::NewDatabase();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto pg = std::make_shared<pgsql::pgsqlUserDB>();
  ASSERT_TRUE(pg->Init(ctx));
  auto pgp = std::static_pointer_cast<ConnParams>(pg->GetEmptySettings());
  pgp->PluginName = std::string(pgsql::PluginName);
  // This gives "pg-both" beside "both": the source IDs differ while the mail domain is the same,
  // which is what makes two providers answer for example.org.
  pgp->SourceID = "pg-" + p->SourceID;
  pgp->MailDomain = "example.org";
  pgp->UseInGal = true;
  pgp->Host = cfg->Host;
  pgp->Port = cfg->Port;
  pgp->Db = cfg->Database;
  pgp->User = cfg->User;
  pgp->Pass = cfg->Password;
  // The record has to be registered before users are added, because AddOrEditUser is told only the
  // source ID.
  settings_v2::S->System.UserDBProviders.SetUserDB(pgp->SourceID, pgp);
  auto pguser = std::make_shared<types::User>();
  pguser->Email = "pgonly@example.org";
  pguser->Password = "pgpw";
  pguser->DisplayName = "Only In PostgreSQL";
  pguser->Quota = -1;
  ASSERT_FALSE(pg->AddOrEditUser(ctx, pgp->SourceID, pguser));
  // The same address in both: each provider's entry stays.
  auto twin = std::make_shared<types::User>();
  twin->Email = "u3@example.org";
  twin->Password = "x";
  twin->DisplayName = "User Three in PostgreSQL";
  twin->Quota = -1;
  ASSERT_FALSE(pg->AddOrEditUser(ctx, pgp->SourceID, twin));

  auto pl = pool::NewPluginPool();
  ASSERT_FALSE(pl->Set(std::string(PluginName), base::TypeUserDB, plugin));
  ASSERT_FALSE(pl->Set(std::string(pgsql::PluginName), base::TypeUserDB, pg));
  // The running pool is swapped for one holding just these two plugins, and the old one is put
  // back at the end for later tests in the process.
  auto saved = pool::Pool.exchange(pl);
  // These switches are set before the first address list read: the list is cached under the source
  // ID alone, so a later change would not show in an entry already kept.
  p->UseInGal = true;
  p->GALUserNameAttr = "cn";
  p->GALUserEmailAttr = "mail";
  p->GALObjectsFilter = "|(mail=u*)(mail=al*)";
  p->EmailRedirect = true;
  p->GALAliasNameAttr = "cn";
  p->GALAliasEmailAttr = "mail";
  p->EmailGroups = false;

  auto all = userdb::GetGALObjects(ctx, "example.org");
  ASSERT_TRUE(all);
  std::vector<std::string> entries;
  // Joining address and display name tells the two u3 entries apart.
  for (const auto& e : *all) entries.push_back(e->Email + "=" + e->DisplayName);
  EXPECT_THAT(entries, UnorderedElementsAre("pgonly@example.org=Only In PostgreSQL",
                                            "u3@example.org=User Three in PostgreSQL",
                                            "u1@example.org=User One", "U2@Example.org=User Two",
                                            "u3@example.org=User Three", "al1@example.org=al1",
                                            "al2@example.org=al2"));
  auto unique = userdb::GetGALObjectsUniqueEmails(ctx, "example.org");
  ASSERT_TRUE(unique);
  EXPECT_EQ(std::count(unique->begin(), unique->end(), "u3@example.org"), 1);
  EXPECT_EQ(unique->size(), 6u);

  // One address for each origin: a PostgreSQL user, a directory user and a directory alias.
  for (std::string who : {"pgonly@example.org", "u1@example.org", "al1@example.org"}) {
    auto one = userdb::GetObjectInfo(ctx, "example.org", who);
    // Two checks in one: the lookup succeeded, and the pointer it gave is not null.
    ASSERT_TRUE(one && *one) << who;
    EXPECT_EQ((*one)->Email, who);
  }
  // An unknown address is no error: the result is good and holds a null pointer.
  auto none = userdb::GetObjectInfo(ctx, "example.org", "nobody@example.org");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A user known only to the directory logs in; a wrong password is a
  // plain refusal.
  EXPECT_TRUE(userdb::Auth(ctx, "u1@example.org", "pw1", false)->Ok);
  EXPECT_TRUE(userdb::Auth(ctx, "pgonly@example.org", "pgpw", false)->Ok);
  // The cached login for "pw1" cannot answer this one, since the password's digest is part of the
  // cache key.
  auto wrong = userdb::Auth(ctx, "u1@example.org", "nope", false);
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->Ok);
  EXPECT_FALSE(wrong->IsMaster);
  pool::Pool.store(saved);
}

}  // namespace
}  // namespace orvo::plugins::userdb::ldap
