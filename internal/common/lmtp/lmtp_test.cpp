/*
 * Tests the client over real loopback connections and DotStuff on its own. Peer plays the server
 * in a thread: a test gives it a greeting and a function from command line to reply, runs Deliver
 * against its port, and looks at the returned error or at the bytes the peer recorded. A Peer
 * serves a single connection, so each delivery that needs a server builds a new one. mu_ guards
 * what the test thread and the peer thread share, the accepted descriptor and the received bytes.
 */
#include "internal/common/lmtp/lmtp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

#include "internal/common/trace/trace.h"
#include "tests/testsupport/net.h"

namespace orvo::common::lmtp {
namespace {

using namespace std::chrono_literals;

// An LMTP peer on a loopback port of its own for one connection: it sends
// the greeting (none when empty), answers each command line with what
// answer gives for it (nothing: it stays silent; "close": it hangs up), and
// takes the message after DATA up to the line with a single dot, answering
// it with answer("."). Everything it read is kept.
class Peer {
 public:
  using Answer = std::function<std::string(const std::string& line)>;
  // The socket is listening before the constructor returns, so a client may connect before the
  // thread reaches accept. The thread starts last, when the descriptor and port are set.
  Peer(std::string greeting, Answer answer)
      : greeting_(std::move(greeting)), answer_(std::move(answer)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the system choose a free one; getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    t_ = std::jthread([this] { serve(); });
  }
  // The shutdowns wake a thread blocked in accept or recv, and must come before the join, which
  // would otherwise wait for a client that never comes or never hangs up.
  ~Peer() {
    ::shutdown(lfd_, SHUT_RDWR);
    {
      std::lock_guard lk(mu_);
      if (cfd_ >= 0) ::shutdown(cfd_, SHUT_RDWR);
    }
    t_.join();
    ::close(lfd_);
  }
  // Returns a copy, since the peer thread may still be appending.
  std::string Received() {
    std::lock_guard lk(mu_);
    return got_;
  }
  bool Accepted() {
    std::lock_guard lk(mu_);
    return cfd_ >= 0;
  }
  int port = 0;

 private:
  // buf holds what has not been consumed yet. One recv may bring half a line or several, so the
  // inner loop takes out every complete piece before the next read.
  void serve() {
    int fd = ::accept(lfd_, nullptr, nullptr);
    if (fd < 0) return;
    {
      std::lock_guard lk(mu_);
      cfd_ = fd;
    }
    send(greeting_);
    std::string buf;
    bool data = false;
    char c[4096];
    for (;;) {
      ssize_t n = ::recv(fd, c, sizeof c, 0);
      if (n <= 0) break;
      buf.append(c, static_cast<std::size_t>(n));
      {
        std::lock_guard lk(mu_);
        // Recorded before any answer is sent, so a client that has its reply can rely on the
        // command being in got_.
        got_.append(c, static_cast<std::size_t>(n));
      }
      for (;;) {
        std::string line;
        if (data) {
          // A doubled dot does not match: a body line of one dot travels as "\r\n..\r\n". The five
          // bytes erased are this whole pattern.
          auto end = buf.find("\r\n.\r\n");
          if (end == std::string::npos) break;
          buf.erase(0, end + 5);
          data = false;
          line = ".";
        } else {
          auto nl = buf.find("\r\n");
          if (nl == std::string::npos) break;
          line = buf.substr(0, nl);
          buf.erase(0, nl + 2);
        }
        std::string reply = answer_(line);
        if (reply == "close") {
          ::shutdown(fd, SHUT_RDWR);
          return;
        }
        send(reply);
        // A refused DATA leaves the peer in command mode, since no message will follow it.
        if (line == "DATA" && reply.starts_with("354")) data = true;
      }
    }
  }
  // An empty string sends nothing, which is how a test makes the peer stay silent.
  void send(const std::string& s) {
    std::lock_guard lk(mu_);
    if (!s.empty()) std::ignore = ::send(cfd_, s.data(), s.size(), MSG_NOSIGNAL);
  }

  std::string greeting_;
  Answer answer_;
  int lfd_ = -1;
  std::mutex mu_;
  int cfd_ = -1;
  std::string got_;
  std::jthread t_;
};

// A peer that accepts every step; LHLO gets a reply of several lines.
std::string Willing(const std::string& line) {
  if (line.starts_with("LHLO")) return "250-lmtp.example\r\n250-PIPELINING\r\n250 8BITMIME\r\n";
  if (line == "DATA") return "354 go ahead\r\n";
  if (line == ".") return "250 2.0.0 <u@example.org> saved\r\n";
  if (line == "QUIT") return "221 bye\r\n";
  return "250 ok\r\n";
}

// Keeps the cases with a silent peer to about half a second; the defaults would hold them for
// minutes.
Timeouts Short() {
  Timeouts t;
  t.Connect = 5s;
  t.Command = 500ms;
  t.Data = 500ms;
  return t;
}

// The body covers three rules at once: ".one" becomes "..one", "..two" becomes "...two", and the
// unended "last" gets its CRLF before the final dot. Received needs no waiting, because Deliver
// returns only after QUIT was answered.
TEST(LmtpDeliver, OneTransactionForOneRecipient) {
  Peer peer("220 lmtp.example ready\r\n", Willing);
  auto err =
      Deliver(Context::Background(), "127.0.0.1", peer.port, "mx.example.org", "s@remote.example",
              "alias@example.org", "Subject: x\r\n\r\n.one\r\n..two\r\nlast", Timeouts{});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(peer.Received(),
            "LHLO mx.example.org\r\n"
            "MAIL FROM:<s@remote.example>\r\n"
            "RCPT TO:<alias@example.org>\r\n"
            "DATA\r\n"
            "Subject: x\r\n\r\n..one\r\n...two\r\nlast\r\n.\r\n"
            "QUIT\r\n");
}

// Each case breaks a different step and expects the text of that step's error, so a failure
// reported for the wrong step does not pass.
TEST(LmtpDeliver, EveryNegativeOrMissingAnswerFails) {
  struct Case {
    std::string name;
    std::string greeting;
    std::function<std::string(const std::string&)> answer;
    std::string text;  // found in the error's text
  } cases[] = {
      {"greeting refused", "554 go away\r\n", Willing, "greeting: 554 go away"},
      {"recipient refused", "220 hi\r\n",
       [](const std::string& l) {
         return l.starts_with("RCPT") ? "550 5.1.1 no such user\r\n" : Willing(l);
       },
       "RCPT TO: 550 5.1.1 no such user"},
      {"status after the message", "220 hi\r\n",
       [](const std::string& l) { return l == "." ? "452 4.2.2 mailbox full\r\n" : Willing(l); },
       "DATA: 452 4.2.2 mailbox full"},
      {"hangs up after MAIL", "220 hi\r\n",
       [](const std::string& l) { return l.starts_with("MAIL") ? "close" : Willing(l); }, "EOF"},
      {"no reply", "220 hi\r\n",
       [](const std::string& l) { return l.starts_with("LHLO") ? "garbage\r\n" : Willing(l); },
       "malformed reply: garbage"},
      {"QUIT not answered", "220 hi\r\n",
       [](const std::string& l) { return l == "QUIT" ? "" : Willing(l); }, "i/o timeout"},
      {"says nothing at all", "", Willing, "i/o timeout"},
      {"reply line without end", "220 hi\r\n",
       [](const std::string& l) {
         // That is 5004 bytes with no line end, above the 4096 a line may hold, so the reader
         // gives up before the time-out does.
         return l.starts_with("LHLO") ? "250-" + std::string(5000, 'x') : Willing(l);
       },
       "reply line too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.greeting, c.answer);
    auto start = std::chrono::steady_clock::now();
    auto err = Deliver(Context::Background(), "127.0.0.1", peer.port, "mx.example.org", "s@x.org",
                       "u@example.org", "Subject: x\r\n\r\nx\r\n", Short());
    ASSERT_TRUE(err);
    EXPECT_NE(trace::UnTrace(err).Text().find(c.text), std::string::npos) << err.Text();
    // Every wait is bounded: nothing waits much past its own time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  }
}

// The first call reaches a port without a listener and the second fails in the lookup, as names
// under .invalid do not resolve. The resolver's own wording varies between systems, so only the
// start of that message is compared.
TEST(LmtpDeliver, NobodyListeningFailsAtOnce) {
  int port = testsupport::FreePort();
  auto err = Deliver(Context::Background(), "127.0.0.1", port, "mx", "s@x.org", "u@example.org",
                     "x\r\n", Short());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("connect: connection refused"), std::string::npos) << err.Text();
  err = Deliver(Context::Background(), "no-such-host.invalid", port, "mx", "s@x.org",
                "u@example.org", "x\r\n", Short());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("dial tcp no-such-host.invalid"), std::string::npos) << err.Text();
}

// The end of the context ends a wait for a silent peer at once, whatever
// the time-outs.
TEST(LmtpDeliver, TheEndOfTheContextEndsTheWait) {
  // With no greeting, Deliver stays in the first reply of Dial. The canceller waits for Accepted,
  // so that the cancel meets an established connection and not the connect.
  Peer peer("", Willing);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    while (!peer.Accepted()) std::this_thread::sleep_for(10ms);
    cancel();
  });
  // The default Command limit is five minutes, so an early return can only come from the context.
  Timeouts longer;
  auto err =
      Deliver(ctx, "127.0.0.1", peer.port, "mx", "s@x.org", "u@example.org", "x\r\n", longer);
  ASSERT_TRUE(err);
  EXPECT_TRUE(trace::Is(err, ErrCanceled)) << err.Text();
  // A deadline of the context bounds the steps as well.
  Peer silent("", Willing);
  // The step's deadline is cut to the context's, so both run out at the same moment. Either the
  // context's error or the plain time-out may be noticed first, and both are accepted below.
  auto [dctx, dcancel] = WithTimeout(Context::Background(), 300ms);
  err = Deliver(dctx, "127.0.0.1", silent.port, "mx", "s@x.org", "u@example.org", "x\r\n", longer);
  dcancel();
  ASSERT_TRUE(err);
  EXPECT_TRUE(trace::Is(err, ErrDeadlineExceeded) || trace::Is(err, ErrTimeout)) << err.Text();
}

// "cr end\r" gets only the missing LF, and an empty body gives the final dot line alone, without
// an empty line before it.
TEST(DotStuff, LinesAndEnd) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"}, {".a\r\n.\r\n", "..a\r\n..\r\n.\r\n"},
      {"a\r\n.b", "a\r\n..b\r\n.\r\n"},  {"no end", "no end\r\n.\r\n"},
      {"cr end\r", "cr end\r\n.\r\n"},   {"", ".\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(DotStuff(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvo::common::lmtp
