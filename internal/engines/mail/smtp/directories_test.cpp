// RCPT verdicts and logins of the SMTP server against the real directories:
// an LDAP provider for example.org and a PostgreSQL provider for
// example.net, with the PostgreSQL mail storage of both domains. The LDAP
// servers are this program's own (the test run's fixture script in a
// folder of its own), since one test stops its server.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/engines/mail/smtp/test_support.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"
#include "internal/plugins/userdb/ldap/ldaptest/ldaptest.h"
#include "internal/plugins/userdb/ldap/plugin.h"
#include "internal/plugins/userdb/pgsql/plugin.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::smtp {
namespace {

namespace lt = plugins::userdb::ldap::ldaptest;
namespace pgsql2 = plugins::mailstorage::pgsql2;
using common::Context;
using settings_v2::S;
using Set = std::set<std::string>;

// Runs the LDAP servers once for the whole program: googletest calls SetUp of an environment
// before the first test and TearDown after the last. The folder is a member, so it is still there
// when the stop script needs it.
class Slapd : public ::testing::Environment {
 public:
  void SetUp() override {
    auto r = testsupport::Sh("bash " ORVO_SOURCE_DIR "/tests/ldap/slapd_fixture.sh start " +
                             dir.path().string());
    ASSERT_EQ(r.status, 0) << r.out;
    // The last argument overwrites a value inherited from the surrounding run, so the variable
    // names the parameters of the servers started here.
    setenv("ORVO_LDAP_PARAMS", (dir.path() / "params").c_str(), 1);
  }
  void TearDown() override {
    // The status is dropped on purpose, as the tests are over and a failed stop should not change
    // their outcome.
    std::ignore = testsupport::Sh("bash " ORVO_SOURCE_DIR "/tests/ldap/slapd_fixture.sh stop " +
                                  dir.path().string());
  }
  testsupport::TempDir dir;
};
// The registration happens while globals are initialised, and so before the tests run. googletest
// takes ownership of the object, so nothing here may delete it; the variable exists only to make
// the call.
[[maybe_unused]] ::testing::Environment* const slapd =
    ::testing::AddGlobalTestEnvironment(new Slapd);

// Every thread of the process is stopped: it answers nothing any more.
bool AllThreadsStopped(int pid) {
  // Linux lists each thread of a process as a folder under /proc/<pid>/task, with a stat file of
  // its own.
  auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(t.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The command name stands in parentheses and may itself contain spaces or ')', so the search
    // runs from the end. In "123 (slapd) T 1" the state letter is two characters after the last
    // ')', and 'T' means stopped by a signal.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T')
      return false;
  }
  // A task folder that cannot be opened, for example because the process is gone, sets ec and must
  // not count as stopped.
  return !ec;
}

// Builds a fresh engine for each test with real storage and directory plugins, reached through
// process-wide pointers. SetUp fills the settings, then swaps in the pool, then initialises the
// plugins, and only after that adds users, which needs a working PostgreSQL provider.
class RealDirectories : public testing::EngineTest {
 protected:
  void SetUp() override {
    settings_v2::Init();
    SetUpEngine();
    sdb = plugins::settingsdb::pgsql::testing::OpenFresh(root);
    plugins::settingsdb::Settings.store(sdb.plugin);
    // Each domain has a database of its own but the same plugin, so one storage object serves both
    // and tells them apart by the domain of the settings entry.
    for (std::string domain : {"example.org", "example.net"}) {
      auto c = common::dbi::pgtest::NewDatabase();
      ASSERT_TRUE(c) << c.error().Text();
      auto entry = pgsql2::settings::EmptyParams(pgsql2::PluginName);
      entry->Domain = domain;
      entry->Host = c->Host;
      entry->Port = c->Port;
      entry->MboxesDb = c->Database;
      entry->User = c->User;
      entry->Pass = c->Password;
      entry->MaxConn = 8;
      entry->StorageNotReady = false;
      S->System.MailStorages.Append(domain, entry);
    }
    lt::Register(lt::Provider("ldap"));
    auto users = common::dbi::pgtest::NewDatabase();
    ASSERT_TRUE(users) << users.error().Text();
    // GetEmptySettings returns a more general type, and the cast gives access to the connection
    // fields. It is unchecked, so it relies on the plugin handing out ConnParams.
    auto pgp = std::static_pointer_cast<plugins::userdb::ConnParams>(pg->GetEmptySettings());
    pgp->PluginName = std::string(plugins::userdb::pgsql::PluginName);
    pgp->SourceID = "pg";
    pgp->MailDomain = "example.net";
    pgp->Host = users->Host;
    pgp->Port = users->Port;
    pgp->Db = users->Database;
    pgp->User = users->User;
    pgp->Pass = users->Password;
    // The provider is stored under its SourceID, "pg", the same id that the AddOrEditUser and
    // AddOrEditRedirect calls below pass.
    S->System.UserDBProviders.SetUserDB(pgp->SourceID, pgp);

    auto pool = plugins::pool::NewPluginPool();
    // Set returns an error object that is true on failure, hence ASSERT_FALSE, while the Init
    // calls below report success as true.
    ASSERT_FALSE(
        pool->Set(std::string(pgsql2::PluginName), plugins::base::TypeMailStorage, storage));
    ASSERT_FALSE(
        pool->Set(std::string(plugins::userdb::ldap::PluginName), plugins::base::TypeUserDB, ldap));
    ASSERT_FALSE(
        pool->Set(std::string(plugins::userdb::pgsql::PluginName), plugins::base::TypeUserDB, pg));
    // The exchange puts the new pool in place and keeps the former one in the same step, so
    // TearDown can restore it.
    saved = plugins::pool::Pool.exchange(pool);
    ASSERT_TRUE(storage->Init(root));
    ASSERT_TRUE(ldap->Init(root));
    ASSERT_TRUE(pg->Init(root));

    // joe is the account that logs in. gone is an ordinary user here and is archived only in the
    // test that needs it.
    for (auto [email, pass] : {std::pair{"joe@example.net", "secret"}, {"gone@example.net", "x"}}) {
      auto u = std::make_shared<types::User>();
      u->Email = email;
      u->Password = pass;
      u->DisplayName = email;
      u->Quota = -1;
      ASSERT_FALSE(pg->AddOrEditUser(ctx, "pg", u));
    }
    auto r = std::make_shared<types::Redirect>();
    r->Name = "team";
    r->Email = "team@example.net";
    // One local and one remote destination, so that a test can see whether the remote one is kept
    // or dropped.
    r->Destinations = {"joe@example.net", "partner@remote.example"};
    ASSERT_FALSE(pg->AddOrEditRedirect(ctx, "pg", r));
  }
  // The engine goes down first, while the context, the settings and the pool are still in place.
  // Only then is root cancelled and are the global pointers reset.
  void TearDown() override {
    TearDownEngine();
    cancel();
    plugins::settingsdb::Settings.store(nullptr);
    plugins::pool::Pool.store(saved);
  }

  // What RCPT keeps of an address for a client of ip, logged in or not.
  Set Kept(const std::string& ip, bool login, const std::string& rcpt) {
    // The session needs a descriptor but no network: a socket pair supplies it, and the far end is
    // closed at once because the reply text is not read. The client address comes from the string
    // given to Conn, not from the socket.
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    auto s = session::Session::New(false, std::make_shared<Conn>(fds[0], ip + ":4000"),
                                   std::make_shared<const session::Options>(Options()));
    (*s)->Authenticated = login;
    // Calls the RCPT step directly, as the wire shows only a reply code and not the destinations
    // an alias became. EXPECT does not stop on a mismatch, so the recipients are returned and
    // compared even then.
    auto outcome = (*s)->Rcpt(ctx, rcpt);
    EXPECT_EQ(outcome, session::ErrValidateOK) << rcpt << ": " << outcome.Text();
    return (*s)->Recipients;
  }

  // Must stay declared before root and cancel, which are references into this pair: members are
  // initialised in the order of their declaration.
  std::pair<Context, common::CancelFunc> rootPair = common::WithCancel(ctx);
  Context& root = rootPair.first;
  common::CancelFunc& cancel = rootPair.second;
  plugins::settingsdb::pgsql::testing::Opened sdb;
  std::shared_ptr<pgsql2::pgStorage> storage = pgsql2::GetPlugin();
  std::shared_ptr<plugins::userdb::ldap::ldapUserDB> ldap = plugins::userdb::ldap::GetPlugin();
  std::shared_ptr<plugins::userdb::pgsql::pgsqlUserDB> pg = plugins::userdb::pgsql::GetPlugin();
  std::shared_ptr<plugins::pool::PluginEngine> saved;
};

// Python text that the tests put before their own calls. Each rcpts call opens one connection from
// the source address and prints that address with the RCPT replies joined by " / ". With a login
// the AUTH reply is printed first, on a line of its own.
constexpr std::string_view kRcpts = R"PY(
def rcpts(source, rcpts, login=None):
    r = Raw(PLAIN, source=source)
    r.line()
    r.cmd("EHLO client.example")
    if login:
        out(r.cmd("AUTH PLAIN " + plain(*login)))
    r.cmd("MAIL FROM:<sender@remote.example>")
    out(source, " / ".join(r.cmd("RCPT TO:" + x) for x in rcpts))
)PY";

TEST_F(RealDirectories, RecipientVerdictsAndLogins) {
  // gone@example.net is archived: preparing makes its tables, the first open
  // registers it. (Only in one test of the program: the storage remembers
  // for the process which tables it has made, which the fresh databases of
  // a later test would lack.)
  ASSERT_FALSE(storage->PrepareInbox(ctx, "example.net", "gone@example.net"));
  auto inbox = storage->GetInbox(ctx, "example.net", "gone");
  ASSERT_TRUE(inbox) << inbox.error().Text();
  ASSERT_FALSE(storage->SetMailboxArchived(ctx, "example.net", "gone@example.net", true));
  auto archived = plugins::mailstorage::CheckMailboxArchived(ctx, "gone@example.net");
  ASSERT_TRUE(archived) << archived.error().Text();
  ASSERT_TRUE(*archived);
  // The server starts only after the mailbox is archived and the flag has been read back, so the
  // replies below are given with that state in place.
  Start();
  EXPECT_EQ(Run(std::string(kRcpts) + R"PY(
# 127.0.0.2 is no fully allowed host.
rcpts("127.0.0.2", ["<u1@example.org>", "<U2@Example.org>", "<al1@example.org>",
                    "<nobody@example.org>", "<joe@example.net>", "<Team@Example.net>",
                    "<gone@example.net>", "<nobody@example.net>", "<calendars@example.net>",
                    "<someone@remote.example>"])
rcpts("127.0.0.1", ["<someone@remote.example>"])
rcpts("127.0.0.2", ["<someone@remote.example>"], login=("joe@example.net", "secret"))
rcpts("127.0.0.2", ["<someone@remote.example>"], login=("u1@example.org", "pw1"))
)PY"),
            "127.0.0.2 250 OK / 250 OK / 250 OK / 550 Unknown mailbox / 250 OK / 250 OK / 550 "
            "Unknown mailbox / 550 Unknown mailbox / 250 OK / 554 Not open relay\n"
            "127.0.0.1 250 OK\n"
            "235 Authentication successful\n127.0.0.2 250 OK\n"
            "235 Authentication successful\n127.0.0.2 250 OK\n");

  // An outside client keeps only the local mailboxes of an alias; a
  // logged-in user and a fully allowed host keep every destination.
  EXPECT_EQ(Kept("127.0.0.2", false, "al1@example.org"), (Set{"u1@example.org", "u3@example.org"}));
  EXPECT_EQ(Kept("127.0.0.2", false, "team@example.net"), Set{"joe@example.net"});
  EXPECT_EQ(Kept("127.0.0.2", true, "al1@example.org"),
            (Set{"ext1@remote.org", "ext2@remote.org", "u1@example.org", "u3@example.org"}));
  EXPECT_EQ(Kept("127.0.0.1", false, "team@example.net"),
            (Set{"joe@example.net", "partner@remote.example"}));
}

// A directory that stops answering gives a temporary error within the
// provider's time limit; what it answered before still counts.
TEST_F(RealDirectories, AStoppedDirectoryGivesATemporaryError) {
  Start();
  // Shows that the directory answers before it is stopped, and has u1 looked up once, which the
  // last run of this test depends on.
  EXPECT_EQ(Run(std::string(kRcpts) + R"PY(
rcpts("127.0.0.2", ["<u1@example.org>"])
)PY"),
            "127.0.0.2 250 OK\n");
  int pid = lt::Get().PlainPid;
  // kill treats 0 and negative numbers as process groups, so a missing pid must end the test
  // before the signal is sent.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  // A failing ASSERT returns from the test early, and the destructor wakes the server on that path
  // too. Left stopped, it could not act on the normal stop at the end of the program.
  struct Continue {
    int pid;
    ~Continue() { kill(pid, SIGCONT); }
  } cont{pid};
  // kill returns before each thread has necessarily stopped, and one still running could answer
  // the next lookup. The state is therefore polled every millisecond, for at most 60 seconds.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !AllThreadsStopped(pid);) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the server did not stop";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // u1 was answered earlier and still gets 250. u3 is asked for the first time, gets 421, and the
  // server closes the connection, so the third entry is "<closed>" although joe belongs to the
  // PostgreSQL directory, which is still running.
  EXPECT_EQ(Run(std::string(kRcpts) + R"PY(
rcpts("127.0.0.2", ["<u1@example.org>", "<u3@example.org>", "<joe@example.net>"])
)PY"),
            "127.0.0.2 250 OK / 421 Temporary error. Try again later / <closed>\n");
}

}  // namespace
}  // namespace orvo::engines::mail::smtp
