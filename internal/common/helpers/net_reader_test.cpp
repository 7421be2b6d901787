#include "internal/common/helpers/net_reader.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "internal/common/trace/trace.h"

using namespace orvo::common;
using namespace orvo::common::helpers;
using namespace std::chrono_literals;
namespace trace = orvo::common::trace;

namespace {

const orvo::Error ErrTimeout = orvo::NewError("i/o timeout");

// One end of a socket pair with read deadlines, as a connection offers them.
class SocketConn : public DeadlineReader, public rawmessage::Output {
 public:
  explicit SocketConn(int fd) : fd_(fd) {}
  ~SocketConn() override { close(fd_); }

  orvo::Error SetReadDeadline(Clock::time_point t) override {
    deadline_ = t;
    return {};
  }
  rawmessage::ReadResult Read(std::span<char> p) override {
    ++reads;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return {0, ErrTimeout};
    pollfd pfd{fd_, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left.count()));
    if (r == 0) return {0, ErrTimeout};
    if (r < 0) return {0, orvo::NewError(std::strerror(errno))};
    ssize_t n = ::read(fd_, p.data(), p.size());
    if (n == 0) return {0, rawmessage::ErrEOF};
    if (n < 0) return {0, orvo::NewError(std::strerror(errno))};
    return {static_cast<size_t>(n), {}};
  }
  orvo::Error Write(std::string_view p) override {
    while (!p.empty()) {
      ssize_t n = ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL);
      if (n < 0) return orvo::NewError(std::strerror(errno));
      p.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  int reads = 0;

 private:
  int fd_;
  Clock::time_point deadline_ = Clock::now();
};

struct Pair {
  std::shared_ptr<SocketConn> server, client;
};

Pair MakePair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {std::make_shared<SocketConn>(fds[0]), std::make_shared<SocketConn>(fds[1])};
}

NetReader::Line Line(NetReader& r) {
  auto l = r.ReadLine();
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Text());
  return l ? *l : NetReader::Line{"<error>", false};
}

}  // namespace

TEST(NetReader, LinesWithoutLineEnds) {
  Pair p = MakePair();
  NetReader r = NewNetReader(p.server, 4096, 5s);
  ASSERT_FALSE(p.client->Write("A1 NOOP\r\nline\r\r\nbare\n\r\n\nlast"));
  // How each line ended shows in the carriage returns taken off it.
  struct Want {
    std::string bytes;
    bool tooLong;
    size_t crs;
  };
  for (const auto& w : std::vector<Want>{{"A1 NOOP", false, 1},
                                         {"line", false, 2},
                                         {"bare", false, 0},
                                         {"", false, 1},
                                         {"", false, 0}}) {
    auto l = Line(r);
    EXPECT_EQ(l.bytes, w.bytes);
    EXPECT_EQ(l.tooLong, w.tooLong);
    EXPECT_EQ(l.crs, w.crs) << w.bytes;
  }
  // The peer closes before the last line ends: the bytes read are lost.
  p.client.reset();
  auto l = r.ReadLine();
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(trace::IsTracedError(l.error()));
  EXPECT_TRUE(trace::Is(l.error(), rawmessage::ErrEOF));
}

TEST(NetReader, LineArrivingInPieces) {
  Pair p = MakePair();
  NetReader r = NewNetReader(p.server, 4096, 5s);
  std::jthread writer([&] {
    EXPECT_FALSE(p.client->Write("a00"));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(p.client->Write("1 LOGIN\r"));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(p.client->Write("\n"));
  });
  EXPECT_EQ(Line(r).bytes, "a001 LOGIN");
}

TEST(NetReader, TooLongLines) {
  Pair p = MakePair();
  NetReader r = NewNetReader(p.server, 4, 5s);
  ASSERT_FALSE(p.client->Write("abcdef\nabcd\nok\n"));
  auto l = Line(r);
  EXPECT_EQ(l.bytes, "abcd");
  EXPECT_TRUE(l.tooLong);
  l = Line(r);  // "e" went with the first call
  EXPECT_EQ(l.bytes, "f");
  EXPECT_FALSE(l.tooLong);
  l = Line(r);  // exactly the limit, then the line feed
  EXPECT_EQ(l.bytes, "abcd");
  EXPECT_TRUE(l.tooLong);
  l = Line(r);  // that line feed was consumed
  EXPECT_EQ(l.bytes, "ok");
  EXPECT_FALSE(l.tooLong);
}

TEST(NetReader, SilentClientHitsTheDeadline) {
  Pair p = MakePair();
  NetReader r = NewNetReader(p.server, 4096, 50ms);
  auto l = r.ReadLine();
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(trace::IsTracedError(l.error()));
  EXPECT_TRUE(trace::Is(l.error(), ErrTimeout));
  auto [bytes, err] = r.ReadSize(3);
  EXPECT_EQ(err, ErrTimeout);
  EXPECT_EQ(bytes, "");
  // A line that comes later is read normally: nothing was left behind.
  ASSERT_FALSE(p.client->Write("late\n"));
  EXPECT_EQ(Line(r).bytes, "late");
}

TEST(NetReader, LiteralsContinueExactlyAfterTheLine) {
  Pair p = MakePair();
  NetReader r = NewNetReader(p.server, 4096, 5s);
  ASSERT_FALSE(p.client->Write("A1 APPEND INBOX {5}\r\nhello A2 NOOP\r\n"));
  EXPECT_EQ(Line(r).bytes, "A1 APPEND INBOX {5}");
  auto [bytes, err] = r.ReadSize(5);
  EXPECT_FALSE(err);
  EXPECT_EQ(bytes, "hello");
  EXPECT_EQ(Line(r).bytes, " A2 NOOP");
  auto [none, err0] = r.ReadSize(0);
  EXPECT_FALSE(err0);
  EXPECT_EQ(none, "");

  // The peer goes away in the middle of a literal.
  ASSERT_FALSE(p.client->Write("ab"));
  p.client.reset();
  auto [part, perr] = r.ReadSize(5);
  EXPECT_EQ(perr, rawmessage::ErrUnexpectedEOF);
  EXPECT_EQ(part, "ab");
  auto [rest, eof] = r.ReadSize(1);
  EXPECT_EQ(eof, rawmessage::ErrEOF);
}

TEST(NetReader, ALiteralHoldsWhatArrivedNotWhatWasAnnounced) {
  Pair p = MakePair();
  NetReader r = NewNetReader(p.server, 4096, 5s);
  // A gigabyte announced, a little sent, then the peer goes: the buffer
  // held no more than a read's worth at any time.
  std::string sent(100000, 'x');
  std::jthread writer([&] {
    ASSERT_FALSE(p.client->Write(sent));
    p.client.reset();
  });
  auto [part, err] = r.ReadSize(size_t(1) << 30);
  writer.join();
  EXPECT_EQ(err, rawmessage::ErrUnexpectedEOF);
  EXPECT_EQ(part, sent);
  EXPECT_LT(part.capacity(), 1u << 20);

  // A literal that arrives whole is exact, however it was cut on the way.
  Pair q = MakePair();
  NetReader s = NewNetReader(q.server, 4096, 5s);
  std::string big;
  for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i % 26);
  std::jthread w2([&] {
    for (size_t at = 0; at < big.size(); at += 7001)
      ASSERT_FALSE(q.client->Write(std::string_view(big).substr(at, 7001)));
  });
  auto [whole, werr] = s.ReadSize(big.size());
  EXPECT_FALSE(werr);
  EXPECT_EQ(whole, big);
}

TEST(NetReader, ResetReadsTheNewConnection) {
  Pair a = MakePair(), b = MakePair();
  NetReader r = NewNetReader(a.server, 4096, 5s);
  ASSERT_FALSE(a.client->Write("STARTTLS\r\nstale\r\n"));
  EXPECT_EQ(Line(r).bytes, "STARTTLS");
  r.Reset(b.server);
  ASSERT_FALSE(b.client->Write("EHLO x\r\n"));
  EXPECT_EQ(Line(r).bytes, "EHLO x");
}

// Pipelined lines cost one read of the connection, not one per byte; what
// is held behind a line is handed to the next line or literal and dropped by
// Reset.
TEST(NetReader, ReadsInBlocksAndHoldsWhatFollows) {
  Pair p = MakePair();
  NetReader r = NewNetReader(p.server, 4096, 5s);
  ASSERT_FALSE(p.client->Write("EHLO x\r\nMAIL FROM:<a@b>\r\n12345RCPT TO:<c@d>\r\n"));
  EXPECT_EQ(Line(r).bytes, "EHLO x");
  EXPECT_EQ(r.Buffered(), 37u);
  EXPECT_EQ(Line(r).bytes, "MAIL FROM:<a@b>");
  auto [bytes, err] = r.ReadSize(5);
  EXPECT_FALSE(err);
  EXPECT_EQ(bytes, "12345");
  EXPECT_EQ(Line(r).bytes, "RCPT TO:<c@d>");
  EXPECT_EQ(p.server->reads, 1);

  ASSERT_FALSE(p.client->Write("STARTTLS\r\nMAIL FROM:<x@y>\r\n"));
  EXPECT_EQ(Line(r).bytes, "STARTTLS");
  EXPECT_GT(r.Buffered(), 0u);
  r.Reset(p.server);
  EXPECT_EQ(r.Buffered(), 0u);
  ASSERT_FALSE(p.client->Write("NOOP\r\n"));
  EXPECT_EQ(Line(r).bytes, "NOOP");
}

TEST(SendMsg, WritesTheLineAndFlushes) {
  Pair p = MakePair();
  BufWriter w(p.server);
  ASSERT_FALSE(SendMsg(w, "* OK IMAP4rev1 ready"));
  std::string big(10000, 'x');
  ASSERT_FALSE(SendMsg(w, big));
  {
    NetReader r = NewNetReader(p.client, 20000, 5s);
    EXPECT_EQ(Line(r).bytes, "* OK IMAP4rev1 ready");
    EXPECT_EQ(Line(r).bytes, big);
  }

  // Once the output fails, every later write reports that failure.
  ASSERT_FALSE(w.Write("partial"));
  p.client.reset();
  orvo::Error err = SendMsg(w, "after close");
  EXPECT_TRUE(err);
  EXPECT_EQ(SendMsg(w, "again"), err);
}
