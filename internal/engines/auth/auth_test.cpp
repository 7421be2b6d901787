#include "internal/engines/auth/auth.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/mailstorage/settings.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/plugins/userdb/settings.h"
#include "internal/settings_v2/settings.h"
#include "tests/testsupport/plugin_stand_ins.h"

namespace orvo::engines::auth {
namespace {

namespace trace = common::trace;
namespace journal = common::journal;
namespace pb = plugins::base;
using settings_v2::S;
using Items = std::vector<std::string>;

using testsupport::Named;

// A user directory whose groups are a table; an address of "broken.org"
// fails.
class Directory : public testsupport::DirectoryStandIn {
 public:
  using DirectoryStandIn::DirectoryStandIn;
  // An unknown address and a wrong password both give an empty result, not an error; turning that
  // into ErrAuthFailed is left to the caller. The master flag is reported only when checkMaster
  // asks for it.
  orvo::Result<plugins::userdb::AuthResult> Auth(const Context&, const std::string&,
                                                 const std::string& email,
                                                 const std::string& password,
                                                 bool checkMaster) override {
    auto it = passwords.find(email);
    if (it == passwords.end() || it->second.first != password) return {};
    return plugins::userdb::AuthResult{true, checkMaster && it->second.second};
  }
  // An unknown address is an error here, while the findUser callback in Login answers with an
  // empty string. The two ways of not finding a mailbox lead AuthHelper to different errors.
  orvo::Result<std::string> UserByEmail(const Context&, const std::string&,
                                        const std::string& email) override {
    auto it = owners.find(email);
    if (it == owners.end()) return Fail(trace::Error("no user with this email"));
    return it->second;
  }
  orvo::Result<Items> GetUserGroups(const Context&, const std::string&,
                                    const std::string& email) override {
    if (email.ends_with("@broken.org")) return Fail(orvo::NewError("directory down"));
    auto it = groups.find(email);
    // An address without an entry belongs to no group, which is a normal answer and not a failure.
    return it == groups.end() ? Items{} : it->second;
  }
  std::map<std::string, std::pair<std::string, bool>> passwords;  // password, master
  std::map<std::string, std::string> owners;                      // address: mailbox
  std::map<std::string, Items> groups;
};

// A mail storage whose archived mailboxes and delegations are tables.
class Storage : public Named<testsupport::MailboxFacetsStandIn> {
 public:
  using Named::Named;
  std::string GetPrefix(const std::string& s) override { return s; }
  // One match between accessTo and the mailbox's delegations is enough. The names may be users or
  // groups, since the table does not tell them apart. Looking up a mailbox without delegations
  // adds an empty set for it, which reads as no access.
  orvo::Result<bool> CheckMailboxSharedAccess(const Context&, const std::string&,
                                              const std::string& email,
                                              const Items& accessTo) override {
    if (email.starts_with("fails@")) return Fail(orvo::NewError("storage down"));
    for (const auto& who : accessTo)
      if (shared[email].count(who)) return true;
    return false;
  }
  orvo::Result<bool> IsMailboxArchived(const Context&, const std::string&,
                                       const std::string& email) override {
    return archived.count(email) > 0;
  }
  orvo::Error PrepareInbox(const Context&, const std::string&, const std::string& email) override {
    // Addresses are kept in call order, so a test can tell whose inbox was prepared first.
    prepared.push_back(email);
    return {};
  }
  std::set<std::string> archived;
  std::map<std::string, std::set<std::string>> shared;
  Items prepared;
};

// An entry written as {"pw"} leaves master false. The flag takes effect only when the login is
// checked as a master login.
struct Account {
  std::string password;
  bool master = false;
};

// Tests here share process-wide state: the settings behind S, the plugin pool and the settings
// database. They cannot run side by side within one process.
class AuthHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_v2::Init();
    auto pool = plugins::pool::NewPluginPool();
    // Set returns an error that tests true when registration failed, hence the ASSERT_FALSE. The
    // names must match the PluginName values given to the storages and directories below.
    ASSERT_FALSE(pool->Set("testStorage", pb::TypeMailStorage, storage));
    ASSERT_FALSE(pool->Set("testDirectory", pb::TypeUserDB, directory));
    // The exchange installs the new pool and hands back the one in use before, which TearDown
    // needs.
    saved = plugins::pool::Pool.exchange(pool);
    // The storage is looked up only while a settings database is open.
    savedSettingsDb =
        plugins::settingsdb::Settings.exchange(plugins::settingsdb::pgsql::GetPlugin());
    // Domains are registered in their Unicode form, so a login typed in the xn-- form must be
    // converted before its storage can be found. A domain left out of this list has no storage,
    // which the failure test relies on.
    for (std::string domain : {"example.org", "other.org", "домен.рф"}) {
      auto st = std::make_shared<plugins::mailstorage::StorageParams>();
      st->PluginName = "testStorage";
      st->Domain = domain;
      S->System.MailStorages.Append(domain, st);
      auto udb = std::make_shared<plugins::userdb::ConnParams>();
      udb->PluginName = "testDirectory";
      udb->SourceID = "src-" + domain;
      udb->MailDomain = domain;
      S->System.UserDBProviders.Append(udb->SourceID, udb);
    }
    // Defaults for the tests below; a test that needs another separator or cross-domain access
    // changes the setting after this point.
    S->Auth.MasterUserSep.Set("*");
    S->Auth.AllowCrossDomainSharedAccess.Set(false);

    accounts = {{"boss@example.org", {"pw"}},     {"admin@example.org", {"pw", true}},
                {"helper@example.org", {"pw"}},   {"member@example.org", {"pw"}},
                {"helper@other.org", {"pw"}},     {"admin@other.org", {"pw", true}},
                {"odd*name@example.org", {"pw"}}, {"user@домен.рф", {"pw"}}};
    // Mailboxes by address, an alias among them.
    mailboxes = {{"boss@example.org", "boss@example.org"},
                 {"alias@example.org", "boss@example.org"},
                 {"archived@example.org", "archived@example.org"},
                 {"shared@example.org", "shared@example.org"},
                 {"team-box@example.org", "team-box@example.org"},
                 {"fails@example.org", "fails@example.org"},
                 {"user@other.org", "user@other.org"},
                 {"helper@example.org", "helper@example.org"},
                 {"odd*name@example.org", "odd*name@example.org"},
                 {"user@домен.рф", "user@домен.рф"}};
    storage->archived = {"archived@example.org"};
    storage->shared["shared@example.org"] = {"helper@example.org"};
    storage->shared["team-box@example.org"] = {"team@example.org"};
    storage->shared["user@other.org"] = {"helper@example.org"};
    storage->shared["archived@example.org"] = {"helper@example.org"};
    directory->groups["member@example.org"] = {"team@example.org"};
  }
  void TearDown() override {
    plugins::pool::Pool.store(saved);
    plugins::settingsdb::Settings.store(savedSettingsDb);
  }

  // Runs one login against the accounts and mailboxes tables. Both callbacks read the fixture by
  // reference, so changes a test makes to the tables before the call take effect.
  orvo::Result<LoginResult> Login(const std::string& user, const std::string& password = "pw") {
    AuthFunc authFunc = [&](const Context&, const std::string& login, const std::string& pw,
                            bool masterLogin) -> orvo::Result<plugins::userdb::AuthResult> {
      // Recorded before any check, so refused and failing attempts show up as well. The suffix
      // reveals whether AuthHelper asked for a master login.
      authCalls.push_back(login + (masterLogin ? " as master" : ""));
      if (login.ends_with("@broken.org")) return Fail(orvo::NewError("directory down"));
      auto it = accounts.find(login);
      if (it == accounts.end() || it->second.password != pw) return plugins::userdb::AuthResult{};
      return plugins::userdb::AuthResult{true, masterLogin && it->second.master};
    };
    FindUserFunc findUser = [&](const Context&,
                                const std::string& address) -> orvo::Result<std::string> {
      auto it = mailboxes.find(address);
      // An empty string stands for no mailbox; the call itself still succeeds.
      return it == mailboxes.end() ? std::string() : it->second;
    };
    return AuthHelper(ctx, user, password, authFunc, findUser);
  }

  Context ctx = Context::Background();
  // The fixture keeps its own pointers to the plugins it registers, so tests can change their
  // tables while the pool is using them.
  std::shared_ptr<Storage> storage = std::make_shared<Storage>("testStorage");
  std::shared_ptr<Directory> directory = std::make_shared<Directory>("testDirectory");
  std::shared_ptr<plugins::pool::PluginEngine> saved;
  plugins::settingsdb::PluginPtr savedSettingsDb;
  std::map<std::string, Account> accounts;
  std::map<std::string, std::string> mailboxes;
  Items authCalls;
};

TEST_F(AuthHelperTest, PlainAndMasterUserLogins) {
  struct Case {
    std::string user, password;
    std::string mailbox, master;  // on success
    orvo::Error err;              // else
    std::string authedAs;         // what the directory was asked
  };
  std::vector<Case> cases = {
      // Plain logins: lower-cased; an alias opens its owner's mailbox.
      {"Boss@Example.ORG", "pw", "boss@example.org", "", {}, "boss@example.org"},
      {"alias@example.org", "pw", "", "", ErrAuthFailed, "alias@example.org"},
      {"boss@example.org", "wrong", "", "", ErrAuthFailed, "boss@example.org"},
      {"helper@example.org", "pw", "helper@example.org", "", {}, "helper@example.org"},
      {"member@example.org", "pw", "", "", ErrMasterUserMailboxNotFound, "member@example.org"},
      // The domain of a login is compared in Unicode.
      {"User@xn--d1acufc.xn--p1ai", "pw", "user@домен.рф", "", {}, "user@домен.рф"},

      // A directory master user opens any mailbox of its domain, and
      // returns the master part as typed.
      {" Alias@Example.org * Admin@Example.org ",
       "pw",
       "boss@example.org",
       "Admin@Example.org",
       {},
       "admin@example.org as master"},
      {"archived@example.org*admin@example.org",
       "pw",
       "archived@example.org",
       "admin@example.org",
       {},
       "admin@example.org as master"},
      // Parts after the second separator are ignored.
      {"boss@example.org*admin@example.org*junk",
       "pw",
       "boss@example.org",
       "admin@example.org",
       {},
       "admin@example.org as master"},
      {"boss@example.org*admin@example.org", "wrong", "", "", ErrAuthFailed,
       "admin@example.org as master"},
      {"nobody@example.org*admin@example.org", "pw", "", "", ErrMasterUserMailboxNotFound,
       "admin@example.org as master"},

      // Other users need a delegation, to themselves or one of their groups.
      {"shared@example.org*helper@example.org",
       "pw",
       "shared@example.org",
       "helper@example.org",
       {},
       "helper@example.org as master"},
      {"team-box@example.org*member@example.org",
       "pw",
       "team-box@example.org",
       "member@example.org",
       {},
       "member@example.org as master"},
      {"boss@example.org*helper@example.org", "pw", "", "", ErrMasterUserNoSharedAccess,
       "helper@example.org as master"},
      {"archived@example.org*helper@example.org", "pw", "", "", ErrUserArchived,
       "helper@example.org as master"},

      // Malformed and cross-domain master logins never reach the directory.
      {"*admin@example.org", "pw", "", "", ErrInvalidMasterUserLoginFormat, ""},
      {"boss@example.org*", "pw", "", "", ErrInvalidMasterUserLoginFormat, ""},
      {" * ", "pw", "", "", ErrInvalidMasterUserLoginFormat, ""},
      {"user@other.org*helper@example.org", "pw", "", "", ErrInvalidMasterUserDomain, ""},
      {"boss@example.org*admin@other.org", "pw", "", "", ErrInvalidMasterUserDomain, ""},
  };
  for (const auto& c : cases) {
    // Login appends to this list, so without the reset a row would be compared with the calls of
    // earlier rows too.
    authCalls.clear();
    auto r = Login(c.user, c.password);
    if (c.err) {
      ASSERT_FALSE(r) << c.user;
      // The returned error carries trace information around the original one: Is looks for the
      // expected error inside it, and UnTrace strips the wrapping so that the bare text can be
      // compared.
      EXPECT_TRUE(trace::Is(r.error(), c.err)) << c.user << ": " << r.error().Text();
      EXPECT_EQ(trace::UnTrace(r.error()).Text(), c.err.Text());
    } else {
      ASSERT_TRUE(r) << c.user << ": " << r.error().Text();
      EXPECT_EQ(r->User, c.mailbox) << c.user;
      EXPECT_EQ(r->MasterUser, c.master) << c.user;
    }
    // Requires exactly one question to the directory, or none at all where authedAs is empty.
    EXPECT_EQ(authCalls, c.authedAs.empty() ? Items{} : Items{c.authedAs}) << c.user;
  }
  EXPECT_EQ(storage->prepared.front(), "boss@example.org");
}

TEST_F(AuthHelperTest, CrossDomainMasterLoginsWhenAllowed) {
  S->Auth.AllowCrossDomainSharedAccess.Set(true);
  auto r = Login("user@other.org*helper@example.org");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->User, "user@other.org");
  auto master = Login("boss@example.org*admin@other.org");
  ASSERT_TRUE(master) << master.error().Text();
  EXPECT_EQ(master->MasterUser, "admin@other.org");
}

TEST_F(AuthHelperTest, AnEmptySeparatorTurnsTheMasterFormOff) {
  S->Auth.MasterUserSep.Set("");
  auto r = Login("odd*name@example.org");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->User, "odd*name@example.org");
  EXPECT_EQ(r->MasterUser, "");
  // No "as master" suffix: the whole string, star included, went to the directory as one plain
  // login.
  EXPECT_EQ(authCalls, Items{"odd*name@example.org"});
  // Nothing is a master-user login any more.
  auto master = Login("shared@example.org*admin@example.org");
  // The text before and after the star is no longer split, and no account bears the combined name.
  ASSERT_FALSE(master);
  EXPECT_TRUE(trace::Is(master.error(), ErrAuthFailed));

  // A separator of more than one character.
  S->Auth.MasterUserSep.Set("%%");
  auto two = Login("shared@example.org%%helper@example.org");
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(two->User, "shared@example.org");
}

TEST_F(AuthHelperTest, FailuresOfTheDirectoryAndTheStorageAreReturned) {
  auto down = Login("boss@broken.org");
  ASSERT_FALSE(down);
  EXPECT_EQ(trace::UnTrace(down.error()).Text(), "directory down");

  // No storage for the mailbox's domain.
  mailboxes["user@unknown.org"] = "user@unknown.org";
  // Account and mailbox both exist, so the login passes those steps and stops at the lookup of a
  // storage for unknown.org.
  accounts["user@unknown.org"] = {"pw"};
  auto unknown = Login("user@unknown.org");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Text().find("no mailstorage for this domain `unknown.org`"),
            std::string::npos)
      << unknown.error().Text();

  // Sends the journal to standard output with debug lines on, so that the capture below can see
  // them.
  journal::SetTargetType(1);
  journal::SetDebug(true);
  storage->shared.erase("fails@example.org");
  ::testing::internal::CaptureStdout();
  auto fails = Login("fails@example.org*member@example.org");
  std::string out = ::testing::internal::GetCapturedStdout();
  // Switched off before the assertions, because a failing ASSERT leaves the test at once and would
  // leave debug output on for later tests.
  journal::SetDebug(false);
  ASSERT_FALSE(fails);
  EXPECT_EQ(trace::UnTrace(fails.error()).Text(), "storage down");
  EXPECT_NE(out.find("[DEBUG] CheckMailboxSharedAccess failed. returnUser: 'fails@example.org', "
                     "user: 'member@example.org', groupsCount: 1"),
            std::string::npos)
      << out;
}

TEST_F(AuthHelperTest, TheDirectoryChecksThePasswordAndFindsTheMailbox) {
  // The callbacks used here ask the registered directory, so the fixture's accounts and mailboxes
  // play no part and the plugin's own tables are filled instead.
  directory->passwords = {{"boss@example.org", {"pw", false}}, {"admin@example.org", {"pw", true}}};
  directory->owners = {{"boss@example.org", "boss@example.org"},
                       {"alias@example.org", "boss@example.org"}};
  // The tables compare addresses exactly, so this succeeds only if the login is lower-cased before
  // the lookup.
  auto plain = AuthHelper(ctx, "Boss@Example.org", "pw", DirectoryAuth, DirectoryFindUser);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->User, "boss@example.org");
  auto master = AuthHelper(ctx, "alias@example.org*admin@example.org", "pw", DirectoryAuth,
                           DirectoryFindUser);
  ASSERT_TRUE(master) << master.error().Text();
  EXPECT_EQ(master->User, "boss@example.org");
  EXPECT_EQ(master->MasterUser, "admin@example.org");

  auto wrong = AuthHelper(ctx, "boss@example.org", "bad", DirectoryAuth, DirectoryFindUser);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(trace::Is(wrong.error(), ErrAuthFailed));
  auto nobody = AuthHelper(ctx, "nobody@example.org*admin@example.org", "pw", DirectoryAuth,
                           DirectoryFindUser);
  ASSERT_FALSE(nobody);
  // The directory's own error comes through, where an empty answer from findUser would have given
  // ErrMasterUserMailboxNotFound.
  EXPECT_EQ(trace::UnTrace(nobody.error()).Text(), "no user with this email");
}

TEST(IPinCIDRlist, PrefixesAndSingleAddressesOfBothFamilies) {
  // Wraps a fixed list as the source function IPinCIDRlist expects. The list is captured by copy,
  // so the returned function does not depend on the argument's lifetime.
  auto list = [](Items items) { return [items]() -> orvo::Result<Items> { return items; }; };
  struct Case {
    Items entries;
    std::string ip;
    bool in;
  };
  std::vector<Case> cases = {
      {{"127.0.0.1", "::1"}, "127.0.0.1", true},
      {{"127.0.0.1", "::1"}, "::1", true},
      {{"127.0.0.1", "::1"}, "127.0.0.2", false},
      {{"10.0.0.0/8"}, "10.200.3.4", true},
      {{"10.0.0.0/8"}, "11.0.0.1", false},
      {{"2001:db8::/32"}, "2001:db8:1::5", true},
      {{"::/0"}, "192.0.2.1", false},  // the families never mix
      {{"0.0.0.0/0"}, "::1", false},
      {{"not a prefix", "10.0.0.0/33", "192.0.2.0/24"}, "192.0.2.9", true},
      {{"192.0.2.0/24"}, "not an address", false},
      {{}, "192.0.2.9", false},
  };
  for (const auto& c : cases) {
    auto in = IPinCIDRlist(list(c.entries), c.ip);
    // Unusable entries and an unparsable address must give a plain answer, not an error.
    ASSERT_TRUE(in) << c.ip << ": " << in.error().Text();
    EXPECT_EQ(*in, c.in) << c.ip;
  }
  // A source that fails is passed on as an error, so a caller can tell an unreadable list from an
  // address that is not on it.
  auto failing =
      IPinCIDRlist([]() -> orvo::Result<Items> { return Fail(orvo::NewError("no")); }, "192.0.2.9");
  ASSERT_FALSE(failing);
  EXPECT_EQ(trace::UnTrace(failing.error()).Text(), "no");
}

}  // namespace
}  // namespace orvo::engines::auth
