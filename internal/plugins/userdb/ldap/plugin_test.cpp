#include "internal/plugins/userdb/ldap/plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/common/trace/trace.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/userdb/fanout.h"
#include "internal/plugins/userdb/ldap/ldaptest/ldaptest.h"
#include "internal/settings_v2/settings.h"
#include "tests/testsupport/net.h"

namespace orvo::plugins::userdb::ldap {
namespace {

using common::ttlcache::Clock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
namespace lt = ldaptest;

std::string Text(const orvo::Error& e) { return common::trace::UnTrace(e).Text(); }

std::string DeadURL() { return "ldap://127.0.0.1:" + std::to_string(testsupport::FreePort()); }

// Whether every thread of the process has stopped. A stop signal takes
// effect only once one of the process's threads runs to take it; until then
// the other threads go on answering, for a long while on a busy machine.
bool AllThreadsStopped(int pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which is in parentheses.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    char state = line[close + 2];
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  return any && !ec;
}

// The name that settings entries give in "PluginName", the description the
// administration shows, and the type the pool files the plugin under.
TEST(LdapUserDBNames, NameDescriptionAndType) {
  auto ctx = Context::Background();
  ldapUserDB plugin;
  EXPECT_EQ(*plugin.GetName(ctx), "ldapUserDB");
  EXPECT_EQ(*plugin.GetDesc(ctx), "LDAP User DB");
  EXPECT_EQ(*plugin.GetPType(ctx), 1);
}

class Plugin : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_v2::Init();
    static std::atomic<int> n{0};
    p = lt::Provider("plugin" + std::to_string(++n));
    lt::Register(p);
    auto [c, cancel] = common::WithCancel(Context::Background());
    ctx = c;
    stop = cancel;
    ASSERT_TRUE(plugin->Init(ctx));
  }
  void TearDown() override { stop(); }

  // The directory becomes unreachable: what still answers comes from memory.
  void Unplug() { p->ConnectURIs = {DeadURL()}; }
  void Plug() { p->ConnectURIs = {lt::Get().PlainURL}; }
  void Advance(Clock::duration d) { now.store(now.load() + d); }

  // The caches' clock, read by their expiry tasks too.
  std::atomic<Clock::time_point> now{Clock::time_point{} + 1000h};
  std::shared_ptr<ldapUserDB> plugin = std::make_shared<ldapUserDB>([this] { return now.load(); });
  std::shared_ptr<LdapConnectionParams> p;
  Context ctx = Context::Background();
  common::CancelFunc stop;
};

TEST_F(Plugin, LoginsAreCachedByPasswordAndMasterCheck) {
  p->MasterUserGroup = "masters";
  auto ok = plugin->Auth(ctx, p->SourceID, "admin1@example.org", "mpw1", false);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Ok);
  EXPECT_FALSE(ok->IsMaster);
  auto refused = plugin->Auth(ctx, p->SourceID, "admin1@example.org", "wrong", false);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->Ok);

  Unplug();
  // Both answers, the refusal too, come from memory.
  EXPECT_TRUE(plugin->Auth(ctx, p->SourceID, "admin1@example.org", "mpw1", false)->Ok);
  EXPECT_FALSE(plugin->Auth(ctx, p->SourceID, "admin1@example.org", "wrong", false)->Ok);
  // Another password, or a master check after a plain login, asks the directory.
  EXPECT_EQ(Text(plugin->Auth(ctx, p->SourceID, "admin1@example.org", "other", false).error()),
            "not connected");
  EXPECT_EQ(Text(plugin->Auth(ctx, p->SourceID, "admin1@example.org", "mpw1", true).error()),
            "not connected");

  Plug();
  auto master = plugin->Auth(ctx, p->SourceID, "admin1@example.org", "mpw1", true);
  ASSERT_TRUE(master);
  EXPECT_TRUE(master->IsMaster);
  Unplug();
  // The entry made with the master check answers both kinds of login.
  EXPECT_TRUE(plugin->Auth(ctx, p->SourceID, "admin1@example.org", "mpw1", true)->IsMaster);
  EXPECT_TRUE(plugin->Auth(ctx, p->SourceID, "admin1@example.org", "mpw1", false)->Ok);

  // Until the entry's lifetime has passed.
  Advance(11s);
  EXPECT_FALSE(plugin->Auth(ctx, p->SourceID, "admin1@example.org", "mpw1", false));
}

TEST_F(Plugin, LifetimesFollowTheSettingsAtStoreTime) {
  struct Case {
    std::int64_t ttl;
    Clock::duration lives;
    std::string addr;
  } cases[] = {{5, 10s, "u1@example.org"},
               {0, 10s, "u2@example.org"},
               {-3, 10s, "u3@example.org"},
               {60, 60s, "admin1@example.org"}};
  for (const auto& c : cases) {
    Plug();
    p->CacheTTL = c.ttl;
    const std::string& addr = c.addr;
    ASSERT_TRUE(plugin->UserByEmail(ctx, p->SourceID, addr)) << c.ttl;
    Unplug();
    Advance(c.lives - 1s);
    // A hit does not move this entry's expiry.
    EXPECT_TRUE(plugin->UserByEmail(ctx, p->SourceID, addr)) << c.ttl;
    Advance(2s);
    EXPECT_FALSE(plugin->UserByEmail(ctx, p->SourceID, addr)) << c.ttl;
  }
}

TEST_F(Plugin, GroupListsLiveWhileTheyAreRead) {
  ASSERT_THAT(*plugin->GetGroupNameList(ctx, p->SourceID), ::testing::Contains("staff"));
  ASSERT_THAT(*plugin->GetGroupEmailList(ctx, p->SourceID),
              ::testing::Contains("staff@example.org"));
  Unplug();
  for (int i = 0; i < 5; ++i) {
    Advance(9s);
    EXPECT_TRUE(plugin->GetGroupNameList(ctx, p->SourceID));
  }
  // The e-mail list has its own entry, not read meanwhile: gone.
  EXPECT_FALSE(plugin->GetGroupEmailList(ctx, p->SourceID));
}

TEST_F(Plugin, FailuresAreNotKeptAsAnswers) {
  // A search the server refuses (a broken extra filter) is no "nothing
  // found": once the filter is mended, the groups are there.
  p->GroupAddSearchFilter = "(broken";
  EXPECT_FALSE(plugin->GetGroupNameList(ctx, p->SourceID));
  EXPECT_FALSE(plugin->GetUserGroups(ctx, p->SourceID, "u1@example.org"));
  EXPECT_FALSE(plugin->ExpandAlias(ctx, p->SourceID, "staff@example.org"));
  p->GroupAddSearchFilter = "";
  EXPECT_THAT(*plugin->GetGroupNameList(ctx, p->SourceID), ::testing::Contains("staff"));
  EXPECT_THAT(*plugin->GetUserGroups(ctx, p->SourceID, "u1@example.org"),
              ElementsAre("staff", "ga", "gb"));
  EXPECT_THAT(*plugin->ExpandAlias(ctx, p->SourceID, "staff@example.org"),
              UnorderedElementsAre("u1@example.org", "u3@example.org"));

  // Unknown users and unreachable servers are asked again each time.
  EXPECT_EQ(Text(plugin->UserByEmail(ctx, p->SourceID, "nobody@example.org").error()),
            "no user with this email");
  Unplug();
  EXPECT_EQ(Text(plugin->UserQuotaMB(ctx, p->SourceID, "u1@example.org").error()), "not connected");
  Plug();
  EXPECT_EQ(*plugin->UserQuotaMB(ctx, p->SourceID, "u1@example.org"), 500);
  EXPECT_EQ(Text(plugin->UserByEmail(ctx, "no-such-source", "u1@example.org").error()),
            "no connection with this ID");
}

TEST_F(Plugin, LookupsAnswerFromMemoryWhileTheServerIsGone) {
  EXPECT_EQ(*plugin->UserByEmail(ctx, p->SourceID, "u2@example.org"), "U2@Example.org");
  EXPECT_EQ(*plugin->NormalEmail(ctx, p->SourceID, "u1.second@example.org"), "u1@example.org");
  EXPECT_EQ(*plugin->UserQuotaMB(ctx, p->SourceID, "u3@example.org"), -1);
  EXPECT_THAT(*plugin->ExpandAlias(ctx, p->SourceID, "ga@example.org"),
              UnorderedElementsAre("u1@example.org", "U2@Example.org"));
  EXPECT_TRUE(*plugin->UserIsMemberOfGroup(ctx, p->SourceID, "u1@example.org", "staff"));
  Unplug();
  EXPECT_EQ(*plugin->UserByEmail(ctx, p->SourceID, "u2@example.org"), "U2@Example.org");
  EXPECT_EQ(*plugin->NormalEmail(ctx, p->SourceID, "u1.second@example.org"), "u1@example.org");
  EXPECT_EQ(*plugin->UserQuotaMB(ctx, p->SourceID, "u3@example.org"), -1);
  EXPECT_THAT(*plugin->ExpandAlias(ctx, p->SourceID, "ga@example.org"),
              UnorderedElementsAre("u1@example.org", "U2@Example.org"));
  // The membership test and the group list of the user share the user's groups.
  EXPECT_THAT(*plugin->GetUserGroups(ctx, p->SourceID, "u1@example.org"),
              ElementsAre("staff", "ga", "gb"));
  EXPECT_TRUE(*plugin->UserIsMemberOfGroup(ctx, p->SourceID, "u1@example.org", "GB"));
  // Keys are taken as given: another spelling is another entry.
  EXPECT_FALSE(plugin->UserByEmail(ctx, p->SourceID, "U2@example.org"));
  // The group members are never kept.
  EXPECT_FALSE(plugin->GetGroupMembers(ctx, p->SourceID, "staff"));
}

// The only test that uses the spare server: it stops the process (SIGSTOP)
// and continues it on every way out.
TEST_F(Plugin, CachedAnswersWhileTheServerIsStopped) {
  p->ConnectURIs = {lt::Get().SpareURL};
  p->MasterUserGroup = "masters";
  ASSERT_TRUE(plugin->Auth(ctx, p->SourceID, "admin1@example.org", "mpw1", true)->IsMaster);
  ASSERT_EQ(*plugin->UserByEmail(ctx, p->SourceID, "u1@example.org"), "u1@example.org");
  ASSERT_THAT(*plugin->GetUserGroups(ctx, p->SourceID, "u1@example.org"),
              ElementsAre("staff", "ga", "gb"));

  int pid = lt::Get().SparePid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  struct Continue {
    int pid;
    ~Continue() { kill(pid, SIGCONT); }
  } cont{pid};
  // Until then a lookup could still be answered. A stop that never comes
  // fails the test rather than holding it.
  for (auto until = std::chrono::steady_clock::now() + 60s; !AllThreadsStopped(pid);) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the server did not stop";
    std::this_thread::sleep_for(1ms);
  }

  EXPECT_TRUE(plugin->Auth(ctx, p->SourceID, "admin1@example.org", "mpw1", false)->Ok);
  EXPECT_EQ(*plugin->UserByEmail(ctx, p->SourceID, "u1@example.org"), "u1@example.org");
  EXPECT_TRUE(*plugin->UserIsMemberOfGroup(ctx, p->SourceID, "u1@example.org", "Staff"));
  // A miss waits for the stalled server only until the caller's deadline.
  auto [shortCtx, cancel] = common::WithTimeout(ctx, 500ms);
  auto miss = plugin->UserByEmail(shortCtx, p->SourceID, "u3@example.org");
  cancel();
  ASSERT_FALSE(miss);
  EXPECT_EQ(Text(miss.error()), "not connected");
}

TEST_F(Plugin, GroupMembershipIgnoresCase) {
  for (std::string g : {"Sales", "sales", "SALES"})
    EXPECT_TRUE(*plugin->UserIsMemberOfGroup(ctx, p->SourceID, "u2@example.org", g)) << g;
  EXPECT_FALSE(*plugin->UserIsMemberOfGroup(ctx, p->SourceID, "u2@example.org", "staff"));
  EXPECT_THAT(*plugin->GetGroupMembers(ctx, p->SourceID, "Sales"), ElementsAre("U2@Example.org"));
}

TEST_F(Plugin, CheckAndWhatTheDirectoryDoesNotOffer) {
  EXPECT_FALSE(plugin->Check(ctx, p->SourceID, "u1@example.org"));
  EXPECT_EQ(Text(plugin->Check(ctx, p->SourceID, "nobody@example.org")), "no user with this email");
  EXPECT_EQ(Text(plugin->Check(ctx, p->SourceID, "nobody")), "invalid email");
  EXPECT_THAT(*plugin->GetConnectionUris(ctx, p->SourceID), ElementsAre(lt::Get().PlainURL));

  Unplug();  // none of these needs the directory
  std::vector<orvo::Error> refused = {
      plugin->AddOrEditUser(ctx, p->SourceID, std::any()),
      plugin->AddOrEditGroup(ctx, p->SourceID, std::any()),
      plugin->AddOrEditRedirect(ctx, p->SourceID, std::any()),
      plugin->DeleteUser(ctx, p->SourceID, "x"),
      plugin->DeleteGroup(ctx, p->SourceID, "x"),
      plugin->DeleteRedirect(ctx, p->SourceID, "x"),
      plugin->AddGroupToGroup(ctx, p->SourceID, "x", {"y"}),
      plugin->AddUserToGroup(ctx, p->SourceID, "x", {"y"}),
      plugin->RemoveGroupFromGroup(ctx, p->SourceID, "x", {"y"}),
      plugin->RemoveUserFromGroup(ctx, p->SourceID, "x", {"y"}),
      plugin->GetUsersList(ctx, p->SourceID).error(),
      plugin->GetRedirectsList(ctx, p->SourceID).error(),
  };
  for (const auto& e : refused) EXPECT_EQ(Text(e), "unimplemented");
  auto groups = plugin->GetGroupsList(ctx, p->SourceID);
  ASSERT_TRUE(groups);
  EXPECT_FALSE(groups->Items.has_value());
  EXPECT_FALSE(plugin->RenameDomain(ctx, p->SourceID, "example.org", "example.net"));
}

TEST_F(Plugin, AddressListEntriesAreKeptForTheirLifetime) {
  p->GALUserNameAttr = "cn";
  p->GALUserEmailAttr = "mail";
  p->GALGroupNameAttr = "cn";
  p->GALGroupEmailAttr = "mail";
  p->GALCacheTTL = 30;
  auto u1 = plugin->GetGALObjectInfo(ctx, p->SourceID, "u1@example.org");
  ASSERT_TRUE(u1 && *u1);
  auto none = plugin->GetGALObjectInfo(ctx, p->SourceID, "nobody@example.org");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto all = plugin->GetGALAllObjectsInfos(ctx, p->SourceID);
  ASSERT_TRUE(all);
  size_t count = all->size();
  EXPECT_GT(count, 450u);

  Unplug();
  // Found and not found alike come from memory, the same records each time.
  EXPECT_EQ(*plugin->GetGALObjectInfo(ctx, p->SourceID, "u1@example.org"), *u1);
  EXPECT_FALSE(*plugin->GetGALObjectInfo(ctx, p->SourceID, "nobody@example.org"));
  EXPECT_FALSE(plugin->GetGALObjectInfo(ctx, p->SourceID, " u1@example.org"));
  // The empty address has no entry and leaves the whole list alone.
  EXPECT_FALSE(*plugin->GetGALObjectInfo(ctx, p->SourceID, ""));
  EXPECT_EQ(plugin->GetGALAllObjectsInfos(ctx, p->SourceID)->size(), count);

  // Read every 20 minutes, the whole list stays; the single entries of 30
  // minutes are read too and stay as well; an entry left alone goes.
  Advance(20min);
  EXPECT_TRUE(plugin->GetGALAllObjectsInfos(ctx, p->SourceID));
  EXPECT_TRUE(plugin->GetGALObjectInfo(ctx, p->SourceID, "u1@example.org"));
  Advance(20min);
  EXPECT_TRUE(plugin->GetGALAllObjectsInfos(ctx, p->SourceID));
  EXPECT_TRUE(plugin->GetGALObjectInfo(ctx, p->SourceID, "u1@example.org"));
  EXPECT_FALSE(plugin->GetGALObjectInfo(ctx, p->SourceID, "nobody@example.org"));

  // 0 means a day.
  Plug();
  p->GALCacheTTL = 0;
  ASSERT_TRUE(plugin->GetGALObjectInfo(ctx, p->SourceID, "u2@example.org"));
  Unplug();
  Advance(23h + 59min);
  EXPECT_TRUE(plugin->GetGALObjectInfo(ctx, p->SourceID, "u2@example.org"));
  Advance(24h + 1min);
  EXPECT_FALSE(plugin->GetGALObjectInfo(ctx, p->SourceID, "u2@example.org"));
}

// The plugin behind the fan-out of a domain, as the server reaches it.
TEST_F(Plugin, ThroughTheFanOut) {
  auto pool = pool::NewPluginPool();
  ASSERT_FALSE(pool->Set(std::string(PluginName), base::TypeUserDB, plugin));
  auto saved = pool::Pool.exchange(pool);
  p->UseInGal = true;
  p->GALUserNameAttr = "cn";
  p->GALUserEmailAttr = "mail";
  p->MasterUserGroup = "masters";

  auto ok = userdb::Auth(ctx, "admin1@example.org", "mpw1", true);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Ok);
  EXPECT_TRUE(ok->IsMaster);
  EXPECT_FALSE(userdb::Auth(ctx, "admin1@example.org", "", false)->Ok);
  EXPECT_EQ(*userdb::UserByEmail(ctx, "U2@example.org"), "u2@example.org");
  auto quota = userdb::UserQuotaMB(ctx, "example.org", "u1@example.org", true);
  ASSERT_TRUE(quota);
  EXPECT_EQ(*quota, 500);
  EXPECT_THAT(*userdb::GetUserGroups(ctx, "U1@Example.org"), ElementsAre("ga", "gb", "staff"));
  auto gal = userdb::GetGALObjectsUniqueEmails(ctx, "example.org");
  ASSERT_TRUE(gal);
  EXPECT_THAT(*gal, ::testing::Contains("twin@example.org"));
  EXPECT_EQ(std::count(gal->begin(), gal->end(), "twin@example.org"), 1);
  pool::Pool.store(saved);
}

}  // namespace
}  // namespace orvo::plugins::userdb::ldap
