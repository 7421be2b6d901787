// Failed logins and bans through the settings database of the test run's
// PostgreSQL, seen by real HTTP listeners and clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/auth/auth.h"
#include "internal/engines/server.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"
#include "internal/settings_v2/settings.h"
#include "tests/testsupport/net.h"

namespace orvo::engines::auth {
namespace {

namespace trace = common::trace;
namespace journal = common::journal;
namespace sdb = plugins::settingsdb;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
using settings_v2::S;
using namespace std::chrono_literals;

struct Curl {
  int status;
  std::string out;
};

// curl's exit status and the body it received; the messages of the connects
// it retried while the listener was still starting are not part of it.
Curl Get(int port, const std::string& path) {
  std::string cmd =
      "curl -s --max-time 20 --retry 50 --retry-connrefused --retry-delay 0 "
      "http://127.0.0.1:" +
      std::to_string(port) + path + " 2>&1";
  Curl r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// curl got no answer: the server closed (52) or reset (56) the connection.
bool NoAnswer(const Curl& r) { return r.status == 52 || r.status == 56; }

// What a raw client gets from the listener without sending anything.
std::string FirstBytes(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "no connection";
  }
  timeval tv{2, 0};  // a served client would wait for its request: the read times out
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? "kept open" : "reset";
  return n == 0 ? "closed" : std::string(buf, size_t(n));
}

// A login page on StartServer: "/login" fails and counts the failure for
// the client, closing its connection once the address is banned.
class Listener {
 public:
  Listener() : port(held_.port()) {
    auto [ctx, cancel] = common::WithCancel(Context::Background());
    cancel_ = cancel;
    task_ = std::jthread([this, ctx] {
      StartServer(
          ctx, port, std::nullopt,
          [](const Context& rctx, Request& req, Response& res) {
            if (req.target() == "/login") {
              auto failure = MarkAuthFailedAndCloseConn(rctx, ConnFromContext(rctx)->RemoteIP());
              res.result(http::status::unauthorized);
              res.body() = failure.err ? failure.err.Text() : failure.banned ? "banned" : "denied";
              return;
            }
            res.body() = "welcome";
          },
          [] {});
    });
  }
  ~Listener() { cancel_(); }

 private:
  // Kept bound so that no test running beside this one is handed the port
  // before the server listens on it.
  testsupport::HeldPort held_;

 public:
  const int port;

 private:
  common::CancelFunc cancel_;
  std::jthread task_;
};

class Bans : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_v2::Init();
    S->Auth.Security.Enable.Set(true);
    S->Auth.Security.MaxFailedAuthAttempts.Set(3);
    S->Auth.Security.FailedAuthLookupMinutes.Set(60);
    S->Auth.Security.BanTimeMinutes.Set(30);
    S->Auth.Security.FailedAuthWhitelist.Set({"not a prefix", "10.0.0.0/8"});
    nodeA = sdb::pgsql::testing::OpenFresh(ctx);
    nodeB = sdb::pgsql::testing::OpenOn(ctx, nodeA.cfg);
    sdb::Settings.store(nodeA.plugin);
    SetBanCheck(IsBanned);
    journal::SetTargetType(1);
  }
  void TearDown() override {
    SetBanCheck(nullptr);
    sdb::Settings.store(nullptr);
  }
  // Lets the next clean-up of both lists run at once.
  void OpenCleanUpGate() { nodeA.Run(ctx, "update states set ts = now() - interval '61 seconds'"); }
  Context ctx = Context::Background();
  sdb::pgsql::testing::Opened nodeA;
  std::shared_ptr<sdb::pgsql::pgsqlSettingsDb> nodeB;
};

TEST_F(Bans, TheThirdFailureBansTheAddressOnEveryNodeUntilTheBanTimeHasPassed) {
  Listener web;
  EXPECT_EQ(Get(web.port, "/").out, "welcome");

  // Failures counted on two nodes add up.
  EXPECT_FALSE(*AuthFailed(ctx, "127.0.0.1"));
  sdb::Settings.store(nodeB);
  EXPECT_FALSE(*AuthFailed(ctx, "127.0.0.1"));
  sdb::Settings.store(nodeA.plugin);
  ::testing::internal::CaptureStdout();
  auto third = AuthFailed(ctx, "127.0.0.1");
  std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_TRUE(*third);
  EXPECT_EQ(log, "[Security] Client IP 127.0.0.1 banned.\n");
  EXPECT_EQ(nodeA.Text(ctx, "select count(1)::text from failed_auth"), "0");

  // The listeners of the other node close the client's connection before
  // sending it a byte.
  sdb::Settings.store(nodeB);
  EXPECT_EQ(FirstBytes(web.port), "closed");
  auto refused = Get(web.port, "/");
  EXPECT_TRUE(NoAnswer(refused)) << refused.out;
  EXPECT_TRUE(*IsBanned(ctx, "127.0.0.1"));
  EXPECT_FALSE(*IsBanned(ctx, "127.0.0.2"));

  // Still banned inside the ban time, served again after it.
  nodeA.Run(ctx, "update banned set banned_at = now() - interval '29 minutes'");
  OpenCleanUpGate();
  EXPECT_EQ(FirstBytes(web.port), "closed");
  nodeA.Run(ctx, "update banned set banned_at = now() - interval '31 minutes'");
  OpenCleanUpGate();
  EXPECT_EQ(Get(web.port, "/").out, "welcome");
  EXPECT_EQ(nodeA.Text(ctx, "select count(1)::text from banned"), "0");

  // The counter went with the ban: three attempts again.
  EXPECT_FALSE(*AuthFailed(ctx, "127.0.0.1"));
  EXPECT_FALSE(*AuthFailed(ctx, "127.0.0.1"));
  EXPECT_TRUE(*AuthFailed(ctx, "127.0.0.1"));
}

TEST_F(Bans, ALoginThatBansClosesItsOwnConnectionWhileItIsAnswered) {
  Listener web;
  EXPECT_EQ(Get(web.port, "/login").out, "denied");
  EXPECT_EQ(Get(web.port, "/login").out, "denied");
  auto third = Get(web.port, "/login");
  EXPECT_TRUE(NoAnswer(third)) << third.out;
  EXPECT_EQ(FirstBytes(web.port), "closed");

  // Without a connection in the context the ban still holds.
  nodeA.Run(ctx, "delete from banned");
  for (int i = 0; i < 2; ++i) {
    auto failure = MarkAuthFailedAndCloseConn(ctx, "192.0.2.1");
    EXPECT_FALSE(failure.banned);
    EXPECT_FALSE(failure.err);
  }
  // The caller learns both: banned, and no connection to close.
  auto noConn = MarkAuthFailedAndCloseConn(ctx, "192.0.2.1");
  EXPECT_TRUE(noConn.banned);
  EXPECT_TRUE(trace::Is(noConn.err, ErrConnNotFound));
  EXPECT_TRUE(*IsBanned(ctx, "192.0.2.1"));
}

TEST_F(Bans, ParallelFailuresOfOneAddressGetNoMoreAnswersThanSequentialOnes) {
  // Thirty attempts fail at once on two nodes: two of them are allowed
  // answers, the third bans, and every other one finds the ban.
  std::atomic<int> allowed{0}, banned{0}, errors{0};
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < 30; ++i)
      tasks.emplace_back([&] {
        auto r = AuthFailed(ctx, "192.0.2.30");
        if (!r)
          ++errors;
        else
          ++(*r ? banned : allowed);
      });
  }
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(allowed.load(), 2);
  EXPECT_EQ(banned.load(), 28);
  EXPECT_EQ(nodeA.Text(ctx, "select count(1)::text from banned where ip = '192.0.2.30'"), "1");
  // The failures after the ban were not counted towards another one.
  EXPECT_EQ(nodeA.Text(ctx, "select count(1)::text from failed_auth"), "0");
}

TEST_F(Bans, AFailureCountedWhileAnotherNodeBansTheAddressGetsTheBansAnswer) {
  // Two failures so far. Another node holds the counters while it reaches
  // the limit: this node has looked for a ban and found none, and waits to
  // count.
  ASSERT_FALSE(*AuthFailed(ctx, "192.0.2.40"));
  ASSERT_FALSE(*AuthFailed(ctx, "192.0.2.40"));
  auto other = nodeA.db->Begin(ctx);
  ASSERT_TRUE(other) << other.error().Text();
  auto exec = pgpool::TxExec(*other);
  ASSERT_FALSE(exec.Exec(ctx, gq::Raw("lock table failed_auth in access exclusive mode")));
  orvo::Result<bool> here = false;
  std::thread node([&] { here = AuthFailed(ctx, "192.0.2.40"); });
  while (nodeA.Text(ctx,
                    "select count(1)::text from pg_stat_activity where wait_event_type = 'Lock' "
                    "and datname = current_database()") == "0")
    std::this_thread::yield();
  // The other node's third failure bans the address and resets its counter.
  ASSERT_FALSE(exec.Exec(ctx, gq::Raw("insert into banned(ip) values ('192.0.2.40')")));
  ASSERT_FALSE(exec.Exec(ctx, gq::Raw("delete from failed_auth where ip = '192.0.2.40'")));
  ASSERT_FALSE(other->Commit(ctx));
  node.join();
  ASSERT_TRUE(here) << here.error().Text();
  EXPECT_TRUE(*here) << "a failure after the ban got an attempt's answer";
  // Nor was it counted towards the next ban.
  EXPECT_EQ(nodeA.Text(ctx, "select count(1)::text from failed_auth"), "0");
}

TEST_F(Bans, WhitelistedAddressesAndCountingSwitchedOff) {
  // Whitelisted: never counted, never banned, also when listed by hand.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(*AuthFailed(ctx, "10.1.2.3"));
  EXPECT_EQ(nodeA.Text(ctx, "select count(1)::text from failed_auth"), "0");
  nodeA.Run(ctx, "insert into banned(ip) values ('10.1.2.3'), ('192.0.2.5')");
  EXPECT_FALSE(*IsBanned(ctx, "10.1.2.3"));
  EXPECT_TRUE(*IsBanned(ctx, "192.0.2.5"));

  // Switched off: nothing counted, nobody banned.
  S->Auth.Security.Enable.Set(false);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(*AuthFailed(ctx, "192.0.2.6"));
  EXPECT_EQ(nodeA.Text(ctx, "select count(1)::text from failed_auth"), "0");
  EXPECT_FALSE(*IsBanned(ctx, "192.0.2.5"));

  // Without a settings database nobody is banned.
  S->Auth.Security.Enable.Set(true);
  sdb::Settings.store(nullptr);
  EXPECT_FALSE(*IsBanned(ctx, "192.0.2.5"));
  EXPECT_FALSE(GetBannedIPs(ctx, "", 1, 10));
}

TEST_F(Bans, PagesOfBannedAddressesLeaveOutExpiredBansAndCountTheSearch) {
  nodeA.Run(ctx,
            "insert into banned(ip, banned_at) values ('192.0.2.1', now() - interval '1 minute'), "
            "('192.0.2.2', now() - interval '2 minutes'), ('198.51.100.1', now()), "
            "('192.0.2.3', now() - interval '1 hour')");
  auto page = GetBannedIPs(ctx, "192.0.2", 1, 1);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->Items, std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(page->Total, 2);
  auto all = GetBannedIPs(ctx, "", 0, 10);
  EXPECT_EQ(all->Items, (std::vector<std::string>{"198.51.100.1", "192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(all->Total, 3);
}

}  // namespace
}  // namespace orvo::engines::auth
