// The shared listener with real sockets: slots, banned clients through the
// settings database of the test run, implicit TLS and the orderly stop.
#include "internal/engines/mail/service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/common/journal/journal.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"
#include "internal/settings_v2/settings.h"
#include "tests/testsupport/capture.h"
#include "tests/testsupport/net.h"
#include "tests/testsupport/python.h"

namespace orvo::engines::mail {
namespace {

namespace journal = common::journal;
namespace sdb = plugins::settingsdb;
using common::Context;
using settings_v2::S;
using namespace std::chrono_literals;

// What the client got until the server closed: the bytes, "reset", or
// "kept open" when nothing came for a long while.
std::string Received(int fd, bool untilClose = true) {
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return errno == EAGAIN ? out + "kept open" : out + "reset";
    if (n == 0) return out + "closed";
    out.append(buf, size_t(n));
    if (!untilClose && out.find('\n') != std::string::npos) return out;
  }
}

// A listener whose handler greets with "hello" and the TLS flag, then holds
// a plain connection until the client closes it or the listener stops; a
// TLS connection is closed after the greeting.
class Listener {
 public:
  Listener(int64_t maxConn, bool tls, std::string ip = "127.0.0.1", PerClientLimit perClient = {})
      : port(testsupport::FreePort()) {
    auto [ctx, cancel] = common::WithCancel(Context::Background());
    cancel_ = cancel;
    task_ = std::jthread([this, ctx, maxConn, tls, ip, perClient] {
      Service(
          ctx, [this] { done++; }, ip, port, maxConn, tls ? "IMAPS" : "IMAP", tls,
          [this](const Context& c, const ConnPtr& conn, bool isTLS) -> orvo::Error {
            served++;
            common::CancelGuard g(c, [conn] { std::ignore = conn->Close(); });
            std::ignore = conn->Write(isTLS ? "hello tls\r\n" : "hello\r\n");
            char b[64];
            while (!isTLS && !conn->Read(std::span<char>(b, sizeof b)).err) {
            }
            std::ignore = conn->Close();
            return {};
          },
          perClient);
    });
  }
  ~Listener() { Stop(); }
  void Stop() {
    cancel_();
    if (task_.joinable()) task_.join();
  }
  const int port;
  std::atomic<int> served{0}, done{0};

 private:
  common::CancelFunc cancel_;
  std::jthread task_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_v2::Init();
    S->Auth.Security.Enable.Set(true);
    S->Auth.Security.BanTimeMinutes.Set(30);
    db = sdb::pgsql::testing::OpenFresh(ctx);
    sdb::Settings.store(db.plugin);
    journal::SetTargetType(1);
  }
  void TearDown() override { sdb::Settings.store(nullptr); }
  Context ctx = Context::Background();
  sdb::pgsql::testing::Opened db;
};

TEST_F(ServiceTest, SlotsBoundTheClientsOfOneListener) {
  Listener l(2, false);
  int a = testsupport::Dial(l.port), b = testsupport::Dial(l.port);
  EXPECT_EQ(Received(a, false), "hello\r\n");
  EXPECT_EQ(Received(b, false), "hello\r\n");
  ::testing::internal::CaptureStdout();
  int c = testsupport::Dial(l.port);
  EXPECT_EQ(Received(c), "closed");  // no greeting, nothing written
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[IMAP] too many connections\n");
  close(c);

  // A slot is free again once its connection has ended.
  close(a);
  for (int i = 0; i < 1000 && l.served.load() == 2; ++i) {
    int d = testsupport::Dial(l.port);
    std::string got = Received(d, false);
    close(d);
    if (got == "hello\r\n") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(l.served.load(), 3);
  close(b);

  Listener none(0, false);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 2; ++i) {
    int fd = testsupport::Dial(none.port);
    EXPECT_EQ(Received(fd), "closed");
    close(fd);
  }
  none.Stop();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[IMAP] too many connections\n[IMAP] too many connections\n");
  EXPECT_EQ(none.served.load(), 0);
}

TEST_F(ServiceTest, BannedClientsAreClosedBeforeAnyByteAndGiveTheirSlotBack) {
  db.Run(ctx, "insert into banned(ip) values ('127.0.0.2')");
  Listener l(1, false);
  for (int i = 0; i < 3; ++i) {
    int banned = testsupport::Dial(l.port, "127.0.0.2");
    EXPECT_EQ(Received(banned), "closed");
    close(banned);
  }
  int ok = testsupport::Dial(l.port, "127.0.0.1");
  EXPECT_EQ(Received(ok, false), "hello\r\n");
  close(ok);
  EXPECT_EQ(l.served.load(), 1);
}

TEST_F(ServiceTest, AStalledSettingsDatabaseHoldsNoConnectionBeyondItsTimeOut) {
  // Another connection holds the ban list: every ban check waits on it.
  S->Srv.DBTimeoutSec.Set(1);
  auto holder = db.db->Begin(ctx);
  ASSERT_TRUE(holder) << holder.error().Text();
  ASSERT_FALSE(common::dbi::pgpool::TxExec(*holder).Exec(
      ctx, common::dbi::gq::Raw("lock table banned in access exclusive mode")));
  Listener l(1, false);
  ::testing::internal::CaptureStdout();
  // Each client is let go once the check has timed out, and gives its slot
  // back: the next one is checked too, not refused for want of a slot.
  for (int i = 0; i < 3; ++i) {
    int fd = testsupport::Dial(l.port);
    EXPECT_EQ(Received(fd), "closed");
    close(fd);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("too many connections"),
            std::string::npos);
  EXPECT_EQ(l.served.load(), 0);

  // Served again once the database answers.
  ASSERT_FALSE(holder->Rollback(ctx));
  int ok = testsupport::Dial(l.port);
  EXPECT_EQ(Received(ok, false), "hello\r\n");
  close(ok);
  EXPECT_EQ(l.served.load(), 1);
}

TEST_F(ServiceTest, ImplicitTLSAndAHandshakeThatNeverComes) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::SelfSignedCert(dir.path().string()));
  S->TransportEnc.SslCert.Set((dir.path() / "cert.pem").string());
  S->TransportEnc.SslKey.Set((dir.path() / "key.pem").string());
  S->TransportEnc.TLSMinVer.Set("1.2");
  SetTLSHandshakeTimeout(1s);
  Listener l(5, true);

  auto tls12 = testsupport::Sh("echo | openssl s_client -quiet -tls1_2 -connect 127.0.0.1:" +
                               std::to_string(l.port));
  EXPECT_NE(tls12.out.find("hello tls"), std::string::npos) << tls12.out;
  S->TransportEnc.TLSMinVer.Set("1.3");
  auto refused = testsupport::Sh("echo | openssl s_client -quiet -tls1_2 -connect 127.0.0.1:" +
                                 std::to_string(l.port));
  EXPECT_EQ(refused.out.find("hello tls"), std::string::npos) << refused.out;

  // A client that says nothing is dropped at the handshake deadline, long
  // before any session limit.
  int silent = testsupport::Dial(l.port);
  EXPECT_EQ(Received(silent), "closed");
  close(silent);
  SetTLSHandshakeTimeout(kTLSHandshakeTimeout);

  // Without a certificate nothing is served.
  S->TransportEnc.SslCert.Set((dir.path() / "missing.pem").string());
  int fd = testsupport::Dial(l.port);
  EXPECT_EQ(Received(fd), "closed");
  close(fd);
}

TEST_F(ServiceTest, StopsAfterItsSessionsAndReportsABindFailure) {
  auto l = std::make_unique<Listener>(5, false, "not an address");
  int a = testsupport::Dial(l->port);
  EXPECT_EQ(Received(a, false), "hello\r\n");
  l->Stop();  // returns only once the session has ended
  EXPECT_EQ(l->done.load(), 1);
  EXPECT_EQ(Received(a), "closed");
  close(a);
  EXPECT_EQ(testsupport::Dial(l->port) < 0 ? "refused" : "accepted", std::string("refused"));

  Listener first(5, false);
  int held = testsupport::Dial(first.port);
  EXPECT_EQ(Received(held, false), "hello\r\n");
  std::atomic<int> done{0};
  ::testing::internal::CaptureStdout();
  Service(
      ctx, [&] { done++; }, "127.0.0.1", first.port, 5, "SMTP", false,
      [](const Context&, const ConnPtr&, bool) { return orvo::Error(); });
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(done.load(), 1);
  EXPECT_TRUE(log.starts_with("[SMTP] listen error: ")) << log;
  EXPECT_NE(log.find("in use"), std::string::npos) << log;
  close(held);
}

TEST_F(ServiceTest, AnAddressOverItsShareIsToldSoWhileOthersAreServed) {
  Listener l(10, false, "127.0.0.1", PerClientLimit{2, "421 busy\r\n"});
  int a = testsupport::Dial(l.port), b = testsupport::Dial(l.port);
  EXPECT_EQ(Received(a, false), "hello\r\n");
  EXPECT_EQ(Received(b, false), "hello\r\n");
  ::testing::internal::CaptureStdout();
  int over = testsupport::Dial(l.port);
  EXPECT_EQ(Received(over), "421 busy\r\nclosed");
  close(over);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[IMAP] too many connections from 127.0.0.1\n");
  int other = testsupport::Dial(l.port, "127.0.0.2");
  EXPECT_EQ(Received(other, false), "hello\r\n");

  // Its share comes back as its connections end.
  close(a);
  bool again = false;
  for (int i = 0; i < 1000 && !again; ++i) {
    int d = testsupport::Dial(l.port);
    again = Received(d, false) == "hello\r\n";
    close(d);
    if (!again) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(again);
  close(b);
  close(other);
}

TEST_F(ServiceTest, AcceptsAgainOnceDescriptorsAreFree) {
  Listener l(10, false);
  int up = testsupport::Dial(l.port);
  EXPECT_EQ(Received(up, false), "hello\r\n");
  close(up);
  testsupport::StdoutCapture out;
  journal::SetDebug(true);
  // The client's socket exists before the descriptors run out; connecting
  // takes none.
  int waiting = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(l.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    testsupport::NoDescriptorsLeft none;
    ASSERT_EQ(none.FailedWith(), EMFILE);
    ASSERT_EQ(connect(waiting, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_TRUE(out.WaitFor("accept: Too many open files")) << out.Text();
  }
  journal::SetDebug(false);
  EXPECT_EQ(Received(waiting, false), "hello\r\n");
  close(waiting);
  EXPECT_EQ(l.served.load(), 2);
}

}  // namespace
}  // namespace orvo::engines::mail
