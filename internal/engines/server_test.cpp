#include "internal/engines/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/common/journal/journal.h"
#include "tests/testsupport/capture.h"
#include "tests/testsupport/net.h"

namespace engines = orvo::engines;
namespace journal = orvo::common::journal;
namespace fs = std::filesystem;
using orvo::common::Context;

namespace {

using orvo::testsupport::HeldPort;
using orvo::testsupport::StdoutCapture;

using orvo::testsupport::Sh;

// Connects to 127.0.0.1:port, retrying while the listener comes up; reads on
// the connection give up after ten seconds.
int Dial(int port) {
  int fd = orvo::testsupport::Dial(port);
  if (fd >= 0) {
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

// A server running in a task of its own for the life of the object.
class Running {
 public:
  Running(int port, std::optional<engines::SSLParams> ssl, engines::Router router,
          uint64_t maxBody = engines::DefaultMaxBodyBytes, engines::ServerTimeouts timeouts = {},
          engines::ServerLimits limits = {}) {
    auto [ctx, cancel] = orvo::common::WithCancel(Context::Background());
    cancel_ = cancel;
    returned_ = std::async(std::launch::async, [=, this] {
      engines::StartServer(
          ctx, port, ssl, router, [this] { done_++; }, maxBody, timeouts, limits);
    });
  }
  ~Running() { Stop(); }
  // Cancels the context; true when StartServer returned (within a bound that
  // only catches a hang).
  bool Stop() {
    cancel_();
    if (!returned_.valid()) return true;
    bool ok = returned_.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (ok) returned_.get();
    return ok;
  }
  int Done() const { return done_.load(); }
  bool WaitDone() {
    for (int i = 0; i < 2000 && done_.load() == 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done_.load() > 0;
  }

 private:
  orvo::common::CancelFunc cancel_;
  std::future<void> returned_;
  std::atomic<int> done_{0};
};

// Sends text on fd and reads until the server closes: what came, "reset"
// appended when the connection was reset, "kept open" when nothing more
// came for a long while.
std::string Exchange(int fd, const std::string& text) {
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!text.empty() && send(fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size()))
    return "send failed";
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return out;
    if (n < 0) return out + (errno == EAGAIN ? "kept open" : "reset");
    out.append(buf, size_t(n));
  }
}

// Sends a request on fd and reads its whole answer (by its Content-Length),
// leaving the connection open.
std::string AskKeptOpen(int fd, const std::string& request) {
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return "";
  std::string out;
  char buf[4096];
  for (;;) {
    auto end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto at = out.find("Content-Length: ");
      size_t length = at < end ? std::stoul(out.substr(at + 16)) : 0;
      if (out.size() >= end + 4 + length) return out;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

// The status line of an answer.
std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The threads of this process.
int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) n++;
  return n;
}

engines::Router Echo() {
  return [](const Context& ctx, engines::Request& req, engines::Response& res) {
    auto conn = engines::ConnFromContext(ctx);
    res.set(engines::http::field::content_type, "text/plain");
    std::string body =
        req.body().size() > 100 ? std::to_string(req.body().size()) + " bytes" : req.body();
    res.body() = std::string(req.method_string()) + " " + std::string(req.target()) + " [" + body +
                 "] " + (conn ? conn->RemoteIP() : "no-conn");
  };
}

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    journal::SetTargetType(1);
    engines::SetBanCheck(nullptr);
  }
  void TearDown() override { engines::SetBanCheck(nullptr); }
};

}  // namespace

TEST_F(Server, ABodyOverTheCapIsAnswered413WithoutReachingTheRouter) {
  HeldPort reserved;
  int port = reserved.port();
  std::atomic<int> routed{0};
  auto echo = Echo();
  Running srv(
      port, std::nullopt,
      [&](const Context& ctx, engines::Request& req, engines::Response& res) {
        routed++;
        echo(ctx, req, res);
      },
      1024);
  ASSERT_GE(Dial(port), 0);
  std::string big = fs::temp_directory_path() / ("orvo-cap-" + std::to_string(getpid()));
  {
    FILE* f = fopen(big.c_str(), "wb");
    std::string chunk(3000000, 'b');
    fwrite(chunk.data(), 1, chunk.size(), f);
    fclose(f);
  }
  struct Case {
    std::string curlArgs;
    std::string want;
  } cases[] = {
      {"--data-binary " + std::string(1024, 'a'), "200 POST / [1024 bytes] 127.0.0.1"},
      {"--data-binary " + std::string(1025, 'a'), "413 request body too large\n"},
      // Refused on the announced length: curl never sends the body.
      {"-H 'Expect: 100-continue' --data-binary @" + big, "413 request body too large\n"},
      // Of unknown length: refused once the cap is passed.
      {"-H 'Transfer-Encoding: chunked' --data-binary @" + big, "413 request body too large\n"},
  };
  for (const auto& c : cases) {
    auto r = Sh("curl -sS --max-time 20 -w '%{http_code} ' " + c.curlArgs +
                " http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 300);
    // curl writes the body, then the code: put the code first.
    std::string code = r.out.substr(r.out.size() - 4, 3);
    std::string body = r.out.substr(0, r.out.size() - 4);
    EXPECT_EQ(code + " " + body, c.want) << c.curlArgs.substr(0, 60);
  }
  fs::remove(big);
  EXPECT_EQ(routed.load(), 1) << "only the body within the cap was routed";
}

TEST_F(Server, EveryMethodReachesTheRouterWithTheConnection) {
  HeldPort reserved;
  int port = reserved.port();
  Running srv(port, std::nullopt, Echo());
  ASSERT_GE(Dial(port), 0);
  std::string big = fs::temp_directory_path() / ("orvo-big-" + std::to_string(getpid()));
  {
    FILE* f = fopen(big.c_str(), "wb");
    std::string chunk(3000000, 'b');
    fwrite(chunk.data(), 1, chunk.size(), f);
    fclose(f);
  }
  struct Case {
    std::string curlArgs;
    std::string want;
  } cases[] = {
      {"", "GET /x?y=1 [] 127.0.0.1"},
      {"-X POST --data-binary hello", "POST /x?y=1 [hello] 127.0.0.1"},
      {"-X PROPFIND -H 'Depth: 1' --data-binary '<a/>'", "PROPFIND /x?y=1 [<a/>] 127.0.0.1"},
      {"-X MKCALENDAR", "MKCALENDAR /x?y=1 [] 127.0.0.1"},
      {"-X REPORT", "REPORT /x?y=1 [] 127.0.0.1"},
      {"-X DELETE", "DELETE /x?y=1 [] 127.0.0.1"},
      // A large body makes curl ask for "100 Continue" first.
      {"-X PUT -H 'Expect: 100-continue' --data-binary @" + big,
       "PUT /x?y=1 [3000000 bytes] 127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto r = Sh("curl -sS --max-time 20 " + c.curlArgs +
                " 'http://127.0.0.1:" + std::to_string(port) + "/x?y=1'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, c.want) << c.curlArgs;
  }
  // Several requests on one kept-alive connection.
  auto r = Sh("curl -sS --max-time 20 http://127.0.0.1:" + std::to_string(port) +
              "/a http://127.0.0.1:" + std::to_string(port) + "/b");
  EXPECT_EQ(r.out, "GET /a [] 127.0.0.1GET /b [] 127.0.0.1");
  auto head = Sh("curl -sS --max-time 20 -I http://127.0.0.1:" + std::to_string(port) + "/h");
  EXPECT_NE(head.out.find("Content-Length: 20"), std::string::npos) << head.out;

  fs::remove(big);

  EXPECT_TRUE(srv.Stop());
  EXPECT_EQ(srv.Done(), 1);
}

TEST_F(Server, IPv6ClientsKeepTheirAddress) {
  if (Sh("python3 -c \"import socket; s=socket.socket(socket.AF_INET6); s.bind(('::1', 0))\"")
          .status != 0)
    GTEST_SKIP() << "no IPv6 loopback on this host";
  HeldPort reserved;
  int port = reserved.port();
  Running srv(port, std::nullopt, Echo());
  ASSERT_GE(Dial(port), 0);
  auto r = Sh("curl -sS --max-time 20 'http://[::1]:" + std::to_string(port) + "/six'");
  EXPECT_EQ(r.out, "GET /six [] ::1");
}

TEST_F(Server, BannedClientsAreClosedBeforeAnyByte) {
  std::mutex mu;
  std::vector<std::string> asked;
  std::atomic<int> mode{0};  // 0 banned, 1 not banned, 2 the check fails
  engines::SetBanCheck([&](const Context&, const std::string& ip) -> orvo::Result<bool> {
    {
      std::lock_guard lk(mu);
      asked.push_back(ip);
    }
    if (mode == 2) return orvo::Fail(orvo::NewError("settings database down"));
    return mode == 0;
  });
  HeldPort reserved;
  int port = reserved.port();
  std::atomic<int> served{0};
  Running srv(port, std::nullopt, [&](const Context&, engines::Request&, engines::Response& res) {
    served++;
    res.body() = "ok";
  });

  // The client sends nothing and sees its connection end.
  int fd = Dial(port);
  ASSERT_GE(fd, 0);
  char c;
  EXPECT_EQ(recv(fd, &c, 1, 0), 0);
  close(fd);
  // A client that does send gets no answer either.
  auto banned = Sh("curl -sS --max-time 20 -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                   std::to_string(port) + "/");
  EXPECT_NE(banned.status, 0);
  EXPECT_EQ(served.load(), 0);

  // The listener goes on accepting; a failing check counts as not banned.
  for (int m : {1, 2}) {
    mode = m;
    auto r = Sh("curl -sS --max-time 20 http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(r.out, "ok") << m;
  }
  EXPECT_EQ(served.load(), 2);
  std::lock_guard lk(mu);
  ASSERT_FALSE(asked.empty());
  for (const auto& ip : asked) EXPECT_EQ(ip, "127.0.0.1");
}

TEST_F(Server, CancellationStopsAnIdleServerAndItsIdleConnections) {
  HeldPort reserved;
  int port = reserved.port();
  Running srv(port, std::nullopt, Echo());
  // A kept-alive connection between requests, and one that never sends.
  int quiet = Dial(port);
  ASSERT_GE(quiet, 0);
  int kept = Dial(port);
  ASSERT_GE(kept, 0);
  std::string req = "GET /k HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(kept, req.data(), req.size(), 0), ssize_t(req.size()));
  char buf[512];
  ASSERT_GT(recv(kept, buf, sizeof buf, 0), 0);

  EXPECT_TRUE(srv.Stop());
  EXPECT_EQ(srv.Done(), 1);
  EXPECT_EQ(recv(quiet, buf, sizeof buf, 0), 0);
  EXPECT_EQ(recv(kept, buf, sizeof buf, 0), 0);
  close(quiet);
  close(kept);
  // Nothing listens on the port any more.
  EXPECT_NE(Sh("curl -sS --max-time 5 http://127.0.0.1:" + std::to_string(port) + "/").status, 0);
}

TEST_F(Server, RequestsInProgressGetTheShutdownTime) {
  StdoutCapture out;
  HeldPort reserved;
  int port = reserved.port();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, ctxEnded = false;
  Running srv(port, std::nullopt,
              [&](const Context& ctx, engines::Request&, engines::Response& res) {
                std::unique_lock lk(mu);
                entered = true;
                cv.notify_all();
                cv.wait(lk, [&] { return release; });
                ctxEnded = ctx.Done();
                res.body() = "late";
              });
  ASSERT_GE(Dial(port), 0);
  auto client = std::async(std::launch::async, [&] {
    return Sh("curl -sS --max-time 30 http://127.0.0.1:" + std::to_string(port) + "/slow");
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return entered; }));
  }
  std::thread stopper([&] { srv.Stop(); });
  EXPECT_TRUE(out.WaitFor("[HTTP] service shutdown failed: context deadline exceeded\n"));
  EXPECT_EQ(srv.Done(), 0);  // the connection is still being answered
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  client.get();
  EXPECT_TRUE(ctxEnded);
  EXPECT_EQ(srv.Done(), 1);
}

TEST_F(Server, ListenFailuresReportAndCallBackAtOnce) {
  char tmpl[] = "/tmp/orvo-https-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  ASSERT_TRUE(orvo::testsupport::SelfSignedCert(dir));

  struct Case {
    std::string name;
    std::optional<engines::SSLParams> ssl;
    bool occupy;
    std::string want;
  } cases[] = {
      {"missing key", engines::SSLParams{dir + "/cert.pem", dir + "/nokey.pem"}, false,
       "[HTTPS] listen failed: open " + dir + "/nokey.pem: no such file or directory\n"},
      {"not a certificate", engines::SSLParams{dir + "/key.pem", dir + "/key.pem"}, false,
       "[HTTPS] listen failed: tls: "},
      {"port taken", std::nullopt, true, "[HTTP] listen failed: listen tcp :"},
  };
  for (const auto& c : cases) {
    StdoutCapture out;
    HeldPort reserved;
    int port = reserved.port();
    std::optional<Running> holder;
    if (c.occupy) {
      holder.emplace(port, std::nullopt, Echo());
      ASSERT_GE(Dial(port), 0);
    }
    Running srv(port, c.ssl, Echo());
    EXPECT_TRUE(srv.WaitDone()) << c.name;
    EXPECT_TRUE(out.WaitFor(c.want)) << c.name << ": " << out.Text();
    EXPECT_TRUE(srv.Stop());
    EXPECT_EQ(srv.Done(), 1) << c.name;
  }
  fs::remove_all(dir);
}

TEST_F(Server, ServesHTTPS) {
  char tmpl[] = "/tmp/orvo-https-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  ASSERT_TRUE(orvo::testsupport::SelfSignedCert(dir));
  HeldPort reserved;
  int port = reserved.port();
  Running srv(port, engines::SSLParams{dir + "/cert.pem", dir + "/key.pem"}, Echo());
  ASSERT_GE(Dial(port), 0);
  auto r = Sh("curl -sS --max-time 20 --cacert " + dir +
              "/cert.pem -X PROPFIND https://localhost:" + std::to_string(port) + "/tls");
  EXPECT_EQ(r.out, "PROPFIND /tls [] 127.0.0.1");
  // Plain HTTP on the TLS port gets no answer.
  auto plain = Sh("curl -sS --max-time 20 http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_NE(plain.status, 0);
  EXPECT_TRUE(srv.Stop());
  EXPECT_EQ(srv.Done(), 1);
  fs::remove_all(dir);
}

TEST_F(Server, AnOverSizeHeaderIsAnswered431) {
  HeldPort reserved;
  int port = reserved.port();
  engines::ServerTimeouts to;
  to.MaxHeaderBytes = 1024;
  std::atomic<int> routed{0};
  Running srv(
      port, std::nullopt,
      [&](const Context&, engines::Request&, engines::Response& res) {
        routed++;
        res.body() = "ok";
      },
      engines::DefaultMaxBodyBytes, to);
  ASSERT_GE(Dial(port), 0);
  struct Case {
    size_t cookieBytes;
    std::string want;
  } cases[] = {
      {100, "HTTP/1.1 200 OK"},
      {2000, "HTTP/1.1 431 Request Header Fields Too Large"},
      // Far more than the cap, as a client that goes on sending would.
      {200000, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    int fd = Dial(port);
    ASSERT_GE(fd, 0);
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nCookie: " +
                      std::string(c.cookieBytes, 'c') + "\r\n\r\n";
    std::string got = Exchange(fd, req);
    close(fd);
    EXPECT_EQ(StatusLine(got), c.want) << c.cookieBytes << ": " << got.substr(0, 200);
    if (c.cookieBytes > 1024) {
      EXPECT_NE(got.find("request header too large"), std::string::npos);
    }
  }
  EXPECT_EQ(routed.load(), 1);
}

TEST_F(Server, IdleConnectionsHoldNoThreadEach) {
  HeldPort reserved;
  int port = reserved.port();
  Running srv(port, std::nullopt, Echo());
  ASSERT_GE(Dial(port), 0);
  int before = Threads();
  constexpr int kIdle = 150;
  std::vector<int> idle;
  for (int i = 0; i < kIdle; i++) {
    int fd = Dial(port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Connections are taken in the order they came: once a later one is
  // answered, every idle one has been accepted.
  int last = Dial(port);
  EXPECT_EQ(StatusLine(Exchange(last, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 200 OK");
  close(last);
  int grown = Threads() - before;
  EXPECT_LT(grown, kIdle / 3) << "threads for " << kIdle << " idle connections";
  // They are all served still.
  for (int i = 0; i < kIdle; i += 50) {
    EXPECT_EQ(
        StatusLine(Exchange(idle[i], "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
        "HTTP/1.1 200 OK");
  }
  for (int fd : idle) close(fd);
}

TEST_F(Server, ConnectionsOverACapAre503WhileOthersAreServed) {
  HeldPort reserved;
  int port = reserved.port();
  engines::ServerLimits limits;
  limits.MaxConns = 5;
  limits.MaxConnsPerIP = 3;
  Running srv(port, std::nullopt, Echo(), engines::DefaultMaxBodyBytes, {}, limits);
  int listening = Dial(port);
  ASSERT_GE(listening, 0);
  close(listening);
  const std::string get = "GET /q HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // A request on a new connection from an address; the status line.
  auto ask = [&](const char* from) {
    int fd = orvo::testsupport::Dial(port, from);
    std::string got = Exchange(fd, get);
    close(fd);
    return StatusLine(got);
  };
  // Until the server has seen the closes of connections given up, a client
  // may still be over its share: the answer that comes once it is not.
  auto eventually200 = [&](const char* from) {
    for (int i = 0; i < 2000; i++) {
      if (ask(from) == "HTTP/1.1 200 OK") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(eventually200("127.0.0.1"));

  // A held connection is one the server has answered, so it is surely
  // counted: a connection it has not seen the close of yet can still hold a
  // share, and then a new one is refused (and closed) in its place.
  std::vector<int> held;
  auto hold = [&](const char* from) {
    for (int i = 0; i < 2000; i++) {
      int fd = orvo::testsupport::Dial(port, from);
      if (StatusLine(AskKeptOpen(fd, "GET /h HTTP/1.1\r\nHost: x\r\n\r\n")) == "HTTP/1.1 200 OK") {
        held.push_back(fd);
        return;
      }
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no connection from " << from << " was served";
  };
  for (int i = 0; i < 3; i++) hold("127.0.0.1");
  // Its own share is taken: one more from that address is told so; from
  // another address the port still answers.
  int over = orvo::testsupport::Dial(port, "127.0.0.1");
  std::string refused = Exchange(over, get);
  close(over);
  EXPECT_EQ(StatusLine(refused), "HTTP/1.1 503 Service Unavailable") << refused;
  EXPECT_NE(refused.find("too many connections"), std::string::npos);
  EXPECT_EQ(ask("127.0.0.2"), "HTTP/1.1 200 OK");

  // The port's cap: five held, a sixth from a third address is refused.
  for (int i = 0; i < 2; i++) hold("127.0.0.2");
  EXPECT_EQ(ask("127.0.0.3"), "HTTP/1.1 503 Service Unavailable");

  // The held connections are served all the same, and once they end the
  // others are served again.
  EXPECT_EQ(StatusLine(Exchange(held[0], get)), "HTTP/1.1 200 OK");
  for (int fd : held) close(fd);
  EXPECT_TRUE(eventually200("127.0.0.3"));
  EXPECT_TRUE(eventually200("127.0.0.1"));
}

TEST_F(Server, AcceptsAgainOnceDescriptorsAreFree) {
  StdoutCapture out;
  journal::SetDebug(true);
  HeldPort reserved;
  int port = reserved.port();
  Running srv(port, std::nullopt, Echo());
  ASSERT_GE(Dial(port), 0);
  // The clients' sockets exist before the descriptors run out; connecting
  // takes none.
  int first = socket(AF_INET, SOCK_STREAM, 0), second = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string get = "GET /back HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  {
    orvo::testsupport::NoDescriptorsLeft none;
    ASSERT_EQ(none.FailedWith(), EMFILE);
    // The kernel completes the connection; the server cannot take it.
    ASSERT_EQ(connect(first, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(send(first, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
    EXPECT_TRUE(out.WaitFor("open files")) << out.Text();
  }
  journal::SetDebug(false);
  // The waiting client is answered, and new ones are.
  EXPECT_EQ(Exchange(first, "").substr(0, 15), "HTTP/1.1 200 OK");
  ASSERT_EQ(connect(second, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(StatusLine(Exchange(second, get)), "HTTP/1.1 200 OK");
  close(first);
  close(second);
  EXPECT_EQ(out.Text().find("listen failed"), std::string::npos) << out.Text();
}

namespace {

// Reads answers from one connection, whichever way their bodies are framed.
class AnswerReader {
 public:
  explicit AnswerReader(int fd) : fd_(fd) {
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool Send(const std::string& request) {
    return send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
  }
  struct Answer {
    std::string head;       // status line and headers
    std::string body;       // unchunked
    bool complete = false;  // the body ended as framed: full length or last chunk
    bool chunked = false;
  };
  // The next answer; without a body for a HEAD request. after runs once the
  // head and the first chunk (or the whole body) are read.
  Answer Next(bool head = false, std::function<void()> after = nullptr) {
    Answer a;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return a;
    a.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    a.chunked = a.head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos;
    if (head) {
      a.complete = true;
    } else if (a.chunked) {
      for (bool first = true;; first = false) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos)
          if (!Fill()) return a;
        size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
        while (buf_.size() < eol + 2 + size + 2)
          if (!Fill()) return a;
        a.body += buf_.substr(eol + 2, size);
        buf_.erase(0, eol + 2 + size + 2);
        if (first && after) after();
        if (size == 0) break;
      }
      a.complete = true;
    } else {
      auto at = a.head.find("\r\nContent-Length: ");
      size_t length = at == std::string::npos ? 0 : std::stoul(a.head.substr(at + 18));
      while (buf_.size() < length)
        if (!Fill()) return a;
      a.body = buf_.substr(0, length);
      buf_.erase(0, length);
      a.complete = true;
      if (after) after();
    }
    return a;
  }
  // Whether the server closed the connection with nothing more sent.
  bool Closed() { return buf_.empty() && !Fill() && buf_.empty() && closed_; }

 private:
  bool Fill() {
    char b[16384];
    ssize_t n = recv(fd_, b, sizeof b, 0);
    if (n <= 0) {
      closed_ = n == 0;
      return false;
    }
    buf_.append(b, size_t(n));
    return true;
  }
  int fd_;
  std::string buf_;
  bool closed_ = false;
};

// The lines of a streamed body, about 100 bytes each.
std::string Line(int i) { return "line " + std::to_string(i) + " " + std::string(90, 'x') + "\n"; }
std::string Lines(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += Line(i);
  return s;
}

}  // namespace

TEST_F(Server, ALargeBodyIsSentInChunksWhileItIsWritten) {
  StdoutCapture out;
  char tmpl[] = "/tmp/orvo-stream-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  ASSERT_TRUE(orvo::testsupport::SelfSignedCert(dir));
  constexpr int kMany = 20000;  // 2 MB, many parts
  constexpr int kFew = 10;      // under one part
  std::mutex mu;
  std::condition_variable cv;
  bool firstRead = false;
  bool sawFirstRead = false;
  // The path says what the handler does: the number of lines it writes,
  // whether it then fails instead of completing the body, and whether it
  // waits, after its first part, for the client to have read that part.
  auto router = [&](const Context& ctx, engines::Request& req, engines::Response& res) {
    std::string_view path = req.target();
    int n = path.starts_with("/few") ? kFew : kMany;
    bool fail = path.ends_with("/fail");
    bool gated = path.starts_with("/gated");
    res.result(207);
    res.set(engines::http::field::content_type, "text/plain");
    res.set("X-Kind", "streamed");
    engines::BodyStream stream(ctx, res);
    for (int i = 0; i < n; i++) {
      if (fail && i == n / 2) {
        res.result(500);
        res.body() = "failed half way\n";
        return;
      }
      res.body() += Line(i);
      ASSERT_FALSE(stream.Flush()) << path;
      if (gated && i == 1000) {
        std::unique_lock lk(mu);
        sawFirstRead = cv.wait_for(lk, std::chrono::seconds(20), [&] { return firstRead; });
      }
    }
    stream.End();
  };
  HeldPort reserved, reservedTLS;
  int port = reserved.port();
  Running srv(port, std::nullopt, router);
  Running tls(reservedTLS.port(), engines::SSLParams{dir + "/cert.pem", dir + "/key.pem"}, router);
  ASSERT_GE(Dial(port), 0);
  ASSERT_GE(Dial(reservedTLS.port()), 0);

  // One kept-alive connection through every kind of answer.
  int fd = Dial(port);
  ASSERT_GE(fd, 0);
  AnswerReader r(fd);
  struct Case {
    std::string request;
    bool head;
    std::string status;
    bool chunked;
    std::string body;
  } cases[] = {
      {"GET /many HTTP/1.1", false, "HTTP/1.1 207 Multi-Status", true, Lines(kMany)},
      // Under one part: nothing goes before the handler returns.
      {"GET /few HTTP/1.1", false, "HTTP/1.1 207 Multi-Status", false, Lines(kFew)},
      // An error before the first part went replaces the answer.
      {"GET /few/fail HTTP/1.1", false, "HTTP/1.1 500 Internal Server Error", false,
       "failed half way\n"},
      {"HEAD /many HTTP/1.1", true, "HTTP/1.1 207 Multi-Status", false, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(r.Send(c.request + "\r\nHost: x\r\n\r\n"));
    auto a = r.Next(c.head);
    EXPECT_TRUE(a.complete) << c.request;
    EXPECT_EQ(StatusLine(a.head), c.status) << c.request;
    EXPECT_EQ(a.chunked, c.chunked) << c.request << "\n" << a.head;
    EXPECT_EQ(a.head.find("Content-Length") == std::string::npos, c.chunked) << a.head;
    if (c.head) {
      EXPECT_NE(a.head.find("Content-Length: " + std::to_string(Lines(kMany).size())),
                std::string::npos)
          << a.head;
    }
    EXPECT_NE(a.head.find("X-Kind: streamed"), std::string::npos) << c.request;
    EXPECT_TRUE(a.body == c.body) << c.request << ": " << a.body.size() << " bytes";
  }

  // An error once parts went: the answer is cut (no last chunk) and the
  // connection ended, never a complete answer; the cause is logged.
  ASSERT_TRUE(r.Send("GET /many/fail HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto cut = r.Next();
  EXPECT_EQ(StatusLine(cut.head), "HTTP/1.1 207 Multi-Status");
  EXPECT_TRUE(cut.chunked);
  EXPECT_FALSE(cut.complete);
  EXPECT_TRUE(r.Closed());
  EXPECT_TRUE(Lines(kMany).starts_with(cut.body));
  EXPECT_GT(cut.body.size(), 0u);
  EXPECT_TRUE(out.WaitFor("[HTTP] GET /many/fail: answer cut after "));
  EXPECT_TRUE(out.WaitFor(" bytes of its body: 500 failed half way \n")) << out.Text();
  close(fd);

  // The first part reaches the client while the handler still writes.
  fd = Dial(port);
  ASSERT_GE(fd, 0);
  AnswerReader gated(fd);
  ASSERT_TRUE(gated.Send("GET /gated HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto g = gated.Next(false, [&] {
    std::lock_guard lk(mu);
    firstRead = true;
    cv.notify_all();
  });
  EXPECT_TRUE(g.complete && g.chunked);
  EXPECT_TRUE(g.body == Lines(kMany));
  EXPECT_TRUE(sawFirstRead);
  EXPECT_NE(g.head.find("Connection: close"), std::string::npos) << g.head;
  EXPECT_TRUE(gated.Closed());
  close(fd);

  // An HTTP/1.0 client cannot take chunks: it gets the body whole.
  fd = Dial(port);
  ASSERT_GE(fd, 0);
  AnswerReader old(fd);
  ASSERT_TRUE(old.Send("GET /many HTTP/1.0\r\n\r\n"));
  auto o = old.Next();
  EXPECT_EQ(StatusLine(o.head), "HTTP/1.0 207 Multi-Status");
  EXPECT_FALSE(o.chunked);
  EXPECT_TRUE(o.complete && o.body == Lines(kMany)) << o.body.size();
  EXPECT_TRUE(old.Closed());
  close(fd);

  // Over TLS too, with a client of its own.
  auto curl = Sh("curl -sS --max-time 30 --cacert " + dir + "/cert.pem -D - https://localhost:" +
                 std::to_string(reservedTLS.port()) + "/many");
  EXPECT_EQ(curl.status, 0);
  EXPECT_NE(curl.out.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_TRUE(curl.out.ends_with("\r\n\r\n" + Lines(kMany))) << curl.out.substr(0, 300);

  EXPECT_TRUE(srv.Stop());
  EXPECT_TRUE(tls.Stop());
  fs::remove_all(dir);
}
