// Local delivery over LMTP into a private Dovecot, read back with imaplib
// from that Dovecot; and LMTP peers that fail or say nothing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "internal/common/trace/trace.h"
#include "internal/engines/mail/queue/queue.h"
#include "internal/engines/mail/queue/test_support.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::queue {
namespace {

using namespace std::chrono_literals;
using settings_v2::S;
using testing::LogToFile;

class LmtpDelivery : public testing::QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    S->LMTP.Delivery.Set(true);
    S->LMTP.Host.Set("127.0.0.1");
    S->LMTP.Port.Set(dovecot.lmtpPort);
  }
  testing::Dovecot dovecot;
};

TEST_F(LmtpDelivery, LandsInDovecotsMailboxOfTheRowsRecipient) {
  LogToFile log;
  // The alias is another user's mailbox here: over LMTP the row's recipient
  // is named all the same, and the own store is not touched.
  directory->owners["alias@example.org"] = "u@example.org";
  std::string mid = Queue(
      "From: s@remote.example\r\nReturn-Path: <forged@x>\r\nSubject: via lmtp\r\n\r\n"
      "line\r\n.dot line\r\n",
      "s@remote.example", {"alias@example.org", "v@example.org"});
  ASSERT_FALSE(ProcessQueue(ctx, opts));
  EXPECT_EQ(Rows(), 0);
  for (std::string rcpt : {"alias@example.org", "v@example.org"}) {
    auto got = dovecot.Inbox(rcpt);
    ASSERT_EQ(got.size(), 1u) << rcpt << "\n" << dovecot.Log();
    const std::string& m = got[0];
    EXPECT_NE(
        m.find("Return-Path: <s@remote.example>\r\nEnvelope-to: " + rcpt + "\r\nDelivery-date: "),
        std::string::npos)
        << m;
    EXPECT_EQ(m.find("forged@"), std::string::npos) << m;
    EXPECT_TRUE(
        m.ends_with("Subject: via lmtp\r\nMessage-ID: <" + mid + ">\r\n\r\nline\r\n.dot line\r\n"))
        << m;
    EXPECT_EQ(log.Count("[SMTP queue MID=" + mid + "] => " + rcpt + " local deliver OK\n"), 1)
        << log.Text();
  }
  EXPECT_TRUE(dovecot.Inbox("u@example.org").empty());
  EXPECT_TRUE(Inbox("u@example.org").empty());
  EXPECT_TRUE(Inbox("alias@example.org").empty());
}

TEST_F(LmtpDelivery, AStoppedServerIsRetriedUntilItIsBack) {
  LogToFile log;
  dovecot.Stop();
  std::string mid = Queue("Subject: later\r\n\r\nx\r\n", "s@remote.example", {"u@example.org"});
  ASSERT_FALSE(ProcessQueue(ctx, opts));
  EXPECT_EQ(q.Int(ctx, "select retry_count from smtp_queue"), 1);
  EXPECT_EQ(log.Count("[SMTP queue MID=" + mid + "] => u@example.org local deliver FAIL\n"), 1)
      << log.Text();
  // Neither the quota nor the own mailbox had a part in it.
  EXPECT_TRUE(Inbox("u@example.org").empty());

  dovecot.Start();
  S->LMTP.Port.Set(dovecot.lmtpPort);
  q.Run(ctx, "update smtp_queue set last_try_time = last_try_time - 400");
  ASSERT_FALSE(ProcessQueue(ctx, opts));
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(dovecot.Inbox("u@example.org").size(), 1u);
}

// A peer that takes the connection and then says nothing: the exchange ends
// at its time-out, or at the run's deadline when that comes first.
TEST_F(LmtpDelivery, APeerThatSaysNothingEndsWithinTheDeadline) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  S->LMTP.Port.Set(ntohs(a.sin_port));

  LogToFile log;
  opts.Lmtp.Command = 500ms;
  std::string mid = Queue("Subject: silent\r\n\r\nx\r\n", "s@remote.example", {"u@example.org"});
  ASSERT_FALSE(ProcessQueue(ctx, opts));
  EXPECT_EQ(q.Int(ctx, "select retry_count from smtp_queue"), 1);
  EXPECT_EQ(log.Count("[SMTP queue MID=" + mid + "] => u@example.org local deliver FAIL\n"), 1);

  // Time-outs longer than the run: the run's end ends the exchange, and the
  // row stays as it was, claimed until its claim ages out.
  opts.Lmtp = {};
  q.Run(ctx, "update smtp_queue set last_try_time = last_try_time - 400");
  auto [run, cancel] = common::WithTimeout(ctx, 500ms);
  ASSERT_FALSE(ProcessQueue(run, opts));
  cancel();
  EXPECT_EQ(q.Int(ctx, "select retry_count from smtp_queue"), 1);
  EXPECT_EQ(Claims(), 1);
  ::close(lfd);
}

}  // namespace
}  // namespace orvo::engines::mail::queue
