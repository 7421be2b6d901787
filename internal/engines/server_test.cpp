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

#include "internal/common/journal/journal.h"
#include "tests/testsupport/net.h"

namespace engines = orvo::engines;
namespace journal = orvo::common::journal;
namespace fs = std::filesystem;
using orvo::common::Context;

namespace {

using orvo::testsupport::FreePort;

struct Output {
  int status;
  std::string out;
};

Output Sh(const std::string& cmd) {
  Output r{-1, {}};
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

// Writes a self-signed cert.pem for localhost and its key.pem into dir;
// the exit status of openssl.
int SelfSigned(const std::string& dir) {
  return Sh("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout " + dir +
            "/key.pem -out " + dir + "/cert.pem")
      .status;
}

// Connects to 127.0.0.1:port, retrying while the listener comes up.
int Dial(int port) {
  for (int i = 0; i < 500; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      timeval tv{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      return fd;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Standard output, where the journal writes with TargetType 1, gathered
// while the object lives.
class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    saved_ = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lk(mu_);
        text_.append(buf, size_t(n));
        cv_.notify_all();
      }
      close(fd);
    });
  }
  ~StdoutCapture() {
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    reader_.join();
  }
  // Waits (boundedly) until the text has appeared.
  bool WaitFor(const std::string& what) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20),
                        [&] { return text_.find(what) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  int saved_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// A server running in a task of its own for the life of the object.
class Running {
 public:
  Running(int port, std::optional<engines::SSLParams> ssl, engines::Router router,
          uint64_t maxBody = engines::DefaultMaxBodyBytes) {
    auto [ctx, cancel] = orvo::common::WithCancel(Context::Background());
    cancel_ = cancel;
    returned_ = std::async(std::launch::async, [=, this] {
      engines::StartServer(
          ctx, port, ssl, router, [this] { done_++; }, maxBody);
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
  int port = FreePort();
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
  int port = FreePort();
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
  int port = FreePort();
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
  int port = FreePort();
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
  int port = FreePort();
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
  int port = FreePort();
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
  ASSERT_EQ(SelfSigned(dir), 0);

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
    int port = FreePort();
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
  ASSERT_EQ(SelfSigned(dir), 0);
  int port = FreePort();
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
