// Queue runs over a real queue database and mail storage: rows are stored
// through the queue entry, worked by ProcessQueue and read back from the
// mailboxes and the queue tables.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <regex>
#include <thread>

#include "internal/common/trace/trace.h"
#include "internal/engines/mail/queue/queue.h"
#include "internal/engines/mail/queue/test_support.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::queue {
namespace {

namespace trace = common::trace;
using settings_v2::S;
using testing::LogToFile;
using Lines = std::vector<std::string>;

constexpr const char* kPlain =
    "Return-Path: <forged@elsewhere.example>\r\n"
    "From: s@remote.example\r\n"
    "Delivered-To: old@example.org\r\n"
    "\tcontinued@example.org\r\n"
    "To: u@example.org\r\n"
    "Envelope-to: old@example.org\r\n"
    "Delivery-date: Mon, 01 Jan 2024 00:00:00 +0000\r\n"
    "Subject: hello\r\n"
    "\r\n"
    "body line\r\n"
    ".leading dot\r\n";

class QueueRun : public testing::QueueTest {};

TEST_F(QueueRun, DeliversIntoEachMailboxWithFreshDeliveryFields) {
  LogToFile log;
  std::string mid = Queue(kPlain, "s@remote.example", {"u@example.org", "v@example.org"}, true);
  ASSERT_EQ(Rows(), 2);
  ASSERT_FALSE(ProcessQueue(ctx, opts));
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(Claims(), 0);
  for (std::string rcpt : {"u@example.org", "v@example.org"}) {
    auto got = Inbox(rcpt);
    ASSERT_EQ(got.size(), 1u) << rcpt;
    const std::string& m = got[0];
    // The fresh fields in their order, above the Received field.
    std::regex top("Return-Path: <s@remote\\.example>\r\nEnvelope-to: " + rcpt +
                   "\r\nDelivery-date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
                   "\\d{2}:\\d{2}:\\d{2} [+-]\\d{4}\r\nReceived: from \\[192\\.0\\.2\\.1\\] "
                   "\\(helo=client\\.example\\)\r\n");
    EXPECT_TRUE(std::regex_search(m, top, std::regex_constants::match_continuous)) << m;
    // The stored fields of those names are gone, continuation lines too.
    EXPECT_EQ(m.find("forged@"), std::string::npos) << m;
    EXPECT_EQ(m.find("old@example.org"), std::string::npos) << m;
    EXPECT_EQ(m.find("continued@"), std::string::npos) << m;
    EXPECT_EQ(m.find("2024"), std::string::npos) << m;
    // The queue identifier became the Message-ID, the header's last line.
    EXPECT_NE(m.find("Subject: hello\r\nMessage-ID: <" + mid +
                     ">\r\n\r\nbody line\r\n"
                     ".leading dot\r\n"),
              std::string::npos)
        << m;
  }
  // Announced once for the message, delivered once per recipient; the queue
  // identifier is recorded as delivered to both.
  EXPECT_EQ(log.Count("[SMTP queue MID=" + mid +
                      "] <= s@remote.example from [192.0.2.1] HELO=client.example ESMTP with "
                      "TLS\n"),
            1)
      << log.Text();
  EXPECT_EQ(log.Count("] <= "), 1);
  EXPECT_EQ(log.Count("[SMTP queue MID=" + mid + "] => u@example.org local deliver OK\n"), 1);
  EXPECT_EQ(log.Count("[SMTP queue MID=" + mid + "] => v@example.org local deliver OK\n"), 1);
  EXPECT_EQ(q.Int(ctx, "select count(*) from id_rcpt_map where id = '" + mid + "'"), 2);
  EXPECT_TRUE(notices.Take().empty());
}

// The message is stored once for all its recipients, and each is delivered
// the bytes of its own row: its Received field naming it, then the message.
TEST_F(QueueRun, OneStoredMessageGivesEachRecipientItsOwnReceivedField) {
  const std::vector<std::string> rcpts{"u@example.org", "v@example.org", "w@example.org"};
  std::string mid = Queue(kPlain, "s@remote.example", rcpts);
  EXPECT_EQ(q.Int(ctx, "select count(*) from queue_payload"), 1);
  auto received = [&](const std::string& rcpt, const std::string& date) {
    return "Received: from [192.0.2.1] (helo=client.example)\r\n\tby mx.example.org (Orvo mail "
           "server) with ESMTP\r\n\t(envelope-from <s@remote.example>)\r\n\tid " +
           mid + "\r\n\tfor " + rcpt + "; " + date + "\r\n";
  };
  const std::regex dateOf("\tfor [^;]+; ([^\r]+)\r\n");
  auto stored = q.Queued(ctx);
  ASSERT_EQ(stored.size(), rcpts.size());
  std::smatch sm;
  ASSERT_TRUE(std::regex_search(stored[0].data, sm, dateOf)) << stored[0].data;
  const std::string date = sm[1].str();
  for (std::size_t i = 0; i < rcpts.size(); i++) {
    EXPECT_EQ(stored[i].rcpt, rcpts[i]);
    EXPECT_EQ(stored[i].data, received(rcpts[i], date) + kPlain);
  }

  ASSERT_FALSE(ProcessQueue(ctx, opts));
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(q.Int(ctx, "select count(*) from queue_payload"), 0);
  const std::regex deliveryDate("Delivery-date: ([^\r]+)\r\n");
  for (const auto& rcpt : rcpts) {
    auto got = Inbox(rcpt);
    ASSERT_EQ(got.size(), 1u) << rcpt;
    ASSERT_TRUE(std::regex_search(got[0], sm, deliveryDate)) << got[0];
    EXPECT_EQ(got[0], "Return-Path: <s@remote.example>\r\nEnvelope-to: " + rcpt +
                          "\r\nDelivery-date: " + sm[1].str() + "\r\n" + received(rcpt, date) +
                          "From: s@remote.example\r\nTo: u@example.org\r\nSubject: hello\r\n"
                          "Message-ID: <" +
                          mid + ">\r\n\r\nbody line\r\n.leading dot\r\n");
  }
}

TEST_F(QueueRun, ARepeatedMessageIdToTheSameRecipientIsDiscarded) {
  const std::string text =
      "From: s@remote.example\r\nMessage-ID: <[Dup.ID@Remote.Example]>\r\nSubject: once\r\n\r\n"
      "x\r\n";
  Queue(text, "s@remote.example", {"u@example.org"});
  ASSERT_FALSE(ProcessQueue(ctx, opts));
  ASSERT_EQ(Inbox("u@example.org").size(), 1u);
  EXPECT_EQ(q.Int(ctx,
                  "select count(*) from id_rcpt_map where id = 'dup.id@remote.example'"
                  " and rcpt = 'u@example.org'"),
            1);

  LogToFile log;
  // The same header identifier again: to the same recipient (in another
  // letter case) it is dropped; to another recipient it is delivered.
  std::string mid = Queue(text, "s@remote.example", {"U@Example.org", "w@example.org"});
  ASSERT_FALSE(ProcessQueue(ctx, opts));
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(Inbox("u@example.org").size(), 1u);
  EXPECT_EQ(Inbox("w@example.org").size(), 1u);
  EXPECT_EQ(log.Count("[SMTP queue MID=" + mid +
                      "] ** => u@example.org Discard message duplicate (possibly redirect loop). "
                      "Header message id: dup.id@remote.example\n"),
            1)
      << log.Text();
  EXPECT_TRUE(notices.Take().empty());
}

// A remote recipient's message: the edited header without fresh delivery
// fields, the premoderation release applied, the smart host of the row.
TEST_F(QueueRun, RemoteDeliveryGetsTheEditedMessageAndTheSmartHost) {
  types::MessageMeta meta;
  meta.SmartHost = "user:secret@relay.example:2525";
  meta.ModeratedMsgSender = "author@example.org";
  std::string mid = Queue(
      "From: moderator@example.org\r\nReturn-Path: <x@y>\r\n"
      "Subject: news [ORVO-MODERATION-ID: 77]\r\n\r\nbody\r\n",
      "moderator@example.org", {"r@remote.example"}, false, meta);
  std::string body;
  std::optional<types::SmartHost> relay;
  opts.Remote = [&](const Context&, types::DeliveryItem& item,
                    const std::optional<types::SmartHost>& host) -> orvo::Error {
    body = item.Body;
    relay = host;
    EXPECT_EQ(item.Sender, "moderator@example.org");
    EXPECT_EQ(item.Rcpt, "r@remote.example");
    return {};
  };
  ASSERT_FALSE(ProcessQueue(ctx, opts));
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(body.starts_with("Received: from [192.0.2.1]")) << body;
  EXPECT_TRUE(body.ends_with("\r\nFrom: author@example.org\r\nSubject: news\r\nMessage-ID: <" +
                             mid + ">\r\n\r\nbody\r\n"))
      << body;
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->Host, "relay.example");
  EXPECT_EQ(relay->Port, 2525);
  EXPECT_EQ(relay->User, "user");
  EXPECT_EQ(relay->Pass, "secret");
}

// Temporary failures of a remote recipient (no remote delivery here): the
// threshold notice when the count reaches RetryBeforeNotify + 1, the final
// notice and the removal once the count passes the retry list.
TEST_F(QueueRun, RetriesThenNoticesThenRemoval) {
  struct Case {
    std::vector<std::int64_t> retries;
    std::int64_t beforeNotify;
    // Per failure: the notices it sends.
    std::vector<Lines> perFailure;
  } cases[] = {
      {{1, 1, 1}, 2, {{}, {}, {"threshold"}, {"exceeded"}}},
      {{}, 2, {{"exceeded"}}},
      {{}, 0, {{"threshold", "exceeded"}}},
      {{1, 1, 1}, 3, {{}, {}, {}, {"threshold", "exceeded"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "retries " << c.retries.size() << ", before notify " << c.beforeNotify);
    LogToFile log;
    S->Queue.RetryStrategy.Set(c.retries);
    S->Reports.RetryBeforeNotify.Set(c.beforeNotify);
    std::string mid = Queue("Subject: far\r\n\r\nx\r\n", "s@example.org", {"r@remote.example"});
    for (std::size_t i = 0; i < c.perFailure.size(); ++i) {
      // Made due at once instead of waiting out the interval.
      q.Run(ctx, "update smtp_queue set last_try_time = last_try_time - 10");
      ASSERT_FALSE(ProcessQueue(ctx, opts));
      Lines kinds;
      for (const auto& n : notices.Take()) {
        EXPECT_TRUE(n.ends_with(" " + mid + " s@example.org r@remote.example " +
                                trace::UnTrace(ErrQueueSendmailFailed).Text()))
            << n;
        kinds.push_back(n.substr(0, n.find(' ')));
      }
      EXPECT_EQ(kinds, c.perFailure[i]) << "failure " << i + 1;
      bool last = i + 1 == c.perFailure.size();
      EXPECT_EQ(Rows(), last ? 0 : 1) << "failure " << i + 1;
      if (!last) {
        EXPECT_EQ(q.Int(ctx, "select retry_count from smtp_queue"), std::int64_t(i + 1));
      }
    }
    EXPECT_EQ(Claims(), 0);
    EXPECT_EQ(log.Count("[SMTP queue MID=" + mid +
                        "] ** => r@remote.example Discard message due to retry limit exceeded.\n"),
              1)
        << log.Text();
    EXPECT_EQ(log.Count("] == Retry s@example.org => r@remote.example\n"),
              int(c.perFailure.size()) - 1);
    // The message was announced at its first try only.
    EXPECT_EQ(log.Count("] <= s@example.org"), 1);
  }
}

// A row whose failures outnumber a retry list shortened since is due, and
// its next failure is its last.
TEST_F(QueueRun, ARowBeyondAShortenedRetryListEndsAtItsNextFailure) {
  S->Queue.RetryStrategy.Set({300, 600, 1800, 3600, 7200});
  std::string mid = Queue("Subject: far\r\n\r\nx\r\n", "s@example.org", {"r@remote.example"});
  q.Run(ctx, "update smtp_queue set retry_count = 4, last_try_time = last_try_time - 60");
  S->Queue.RetryStrategy.Set({1});
  ASSERT_FALSE(ProcessQueue(ctx, opts));
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(notices.Take(), Lines{"exceeded " + mid + " s@example.org r@remote.example " +
                                  trace::UnTrace(ErrQueueSendmailFailed).Text()});
}

// The retry time is checked again with the node's clock: a row whose
// interval has not passed is left as it is.
TEST_F(QueueRun, ARetryNotYetDueByThisNodesClockIsLeftAsItIs) {
  Queue("Subject: far\r\n\r\nx\r\n", "s@example.org", {"r@remote.example"});
  auto items = q.plugin->GetQueueItems(ctx);
  ASSERT_TRUE(items && items->size() == 1);
  types::QueueItem item = (*items)[0];
  item.RetryCount = 2;
  item.LastTryTimestamp = static_cast<std::int64_t>(std::time(nullptr));
  struct Case {
    std::vector<std::int64_t> retries;
    bool due;
  } cases[] = {{{300, 600}, false}, {{300, 0}, true}, {{300}, true}, {{}, true}};
  for (const auto& c : cases) {
    auto [err, key] = ProcessMsg(ctx, item, c.retries, opts);
    EXPECT_EQ(trace::Is(err, ErrQueueRetryTimeNotReached), !c.due) << err.Text();
    if (c.due) {
      EXPECT_TRUE(trace::Is(err, ErrQueueSendmailFailed)) << err.Text();
    }
    EXPECT_EQ(key.empty(), !c.due);
  }
}

// A row without its stored message is a failed attempt.
TEST_F(QueueRun, ARowWithoutItsMessageIsAFailedAttempt) {
  Queue("Subject: x\r\n\r\nx\r\n", "s@remote.example", {"u@example.org"});
  q.Run(ctx, "update smtp_queue set payload_id = null");
  q.Run(ctx, "delete from queue_payload");
  ASSERT_FALSE(ProcessQueue(ctx, opts));
  EXPECT_EQ(q.Int(ctx, "select retry_count from smtp_queue"), 1);
  EXPECT_EQ(Claims(), 0);
}

// Remote deliveries that wait until as many run at once as expected: the
// most that ran at the same time.
class Gate {
 public:
  explicit Gate(int want) : want_(want) {}
  auto Hook() {
    return [this](const Context&, types::DeliveryItem&,
                  const std::optional<types::SmartHost>&) -> orvo::Error {
      std::unique_lock lk(mu_);
      ++now_;
      most_ = std::max(most_, now_);
      cv_.notify_all();
      // Bounded: a run that never reaches the number fails the test below.
      cv_.wait_for(lk, std::chrono::seconds(20), [&] { return most_ >= want_; });
      --now_;
      return {};
    };
  }
  int Most() {
    std::lock_guard lk(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int want_;
  int now_ = 0;
  int most_ = 0;
};

TEST_F(QueueRun, ConcurrentJobsBoundsTheWorkersOfARun) {
  struct Case {
    std::int64_t setting;
    int workers;
  } cases[] = {{0, 4}, {-3, 4}, {2, 2}, {6, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    S->Queue.ConcurrentJobs.Set(c.setting);
    std::vector<std::string> rcpts;
    for (int i = 0; i < 12; ++i) rcpts.push_back("r" + std::to_string(i) + "@remote.example");
    Queue("Subject: many\r\n\r\nx\r\n", "s@example.org", rcpts);
    Gate gate(c.workers);
    opts.Remote = gate.Hook();
    ASSERT_FALSE(ProcessQueue(ctx, opts));
    EXPECT_EQ(gate.Most(), c.workers);
    EXPECT_EQ(Rows(), 0);
  }
}

}  // namespace
}  // namespace orvo::engines::mail::queue

namespace orvo::engines::mail::queue {
namespace {

// A message of exactly n bytes (n of at least 64).
std::string Sized(std::size_t n) {
  std::string m = "Mime-Version: 1.0\r\nFrom: a@example.org\r\nSubject: big\r\n\r\n";
  while (n - m.size() > 80) m += std::string(78, 'x') + "\r\n";
  return m + std::string(n - m.size() - 2, 'x') + "\r\n";
}

// Quota 1 MiB, the storage's notice threshold 90 %: at 95 % the message is
// stored and its recipient told; at 100 % it is refused, the sender told and
// the row removed.
TEST_F(QueueRun, QuotaThresholdAndFullMailbox) {
  struct Case {
    std::string rcpt;
    std::size_t usedKiB;
    bool stored;
    std::vector<std::string> notices;
  } cases[] = {
      {"q95@example.org", 973, true, {"quota 95"}},
      {"q100@example.org", 1024, false, {"quota 100", "full"}},
      {"none@example.org", 4096, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rcpt);
    LogToFile log;
    directory->quotaMB[c.rcpt] = c.rcpt.starts_with("none") ? 0 : 1;
    {
      auto m = mbox::NewMBox(ctx, c.rcpt);
      ASSERT_TRUE(m) << m.error().Text();
      types::DeliveryItem filler;
      filler.Rcpt = c.rcpt;
      filler.Body = Sized(c.usedKiB * 1024);
      types::DeliveryState inbox;
      inbox.DestDir = "INBOX";
      inbox.Store = true;
      ASSERT_FALSE((*m)->Deliver(ctx, filler, inbox));
      std::ignore = (*m)->Close(ctx);
    }
    std::string mid = Queue("Subject: one more\r\n\r\nx\r\n", "s@remote.example", {c.rcpt});
    ASSERT_FALSE(ProcessQueue(ctx, opts));
    EXPECT_EQ(Rows(), 0);
    EXPECT_EQ(Inbox(c.rcpt).size(), c.stored ? 2u : 1u);
    std::vector<std::string> kinds;
    for (const auto& n : notices.Take()) {
      EXPECT_NE(n.find(" " + mid + " s@remote.example " + c.rcpt), std::string::npos) << n;
      std::string kind = n.substr(0, n.find(' '));
      kinds.push_back(kind == "quota" ? kind + n.substr(n.rfind(' ')) : kind);
    }
    EXPECT_EQ(kinds, c.notices);
    EXPECT_EQ(log.Count("] ** local deliver WARN. Destination malibox quota threshold reached.\n"),
              c.notices.empty() ? 0 : 1);
    EXPECT_EQ(log.Count("] => " + c.rcpt + " local deliver FAIL. Quota exceeded.\n"),
              c.stored ? 0 : 1);
    // A refused message counts as delivered for the duplicate check.
    EXPECT_EQ(q.Int(ctx, "select count(*) from id_rcpt_map where id = '" + mid + "'"), 1);
  }
}

}  // namespace
}  // namespace orvo::engines::mail::queue

namespace orvo::engines::mail::queue {
namespace {

// The server's own notices: queued from the notice sender of the sender's
// domain, delivered by the next runs, and read back with Python's email
// package.
TEST_F(QueueRun, TheServersNoticesReachTheSender) {
  opts = DefaultOptions();
  // The remote recipient's server never answers.
  opts.Remote = [](const Context&, types::DeliveryItem&, const std::optional<types::SmartHost>&) {
    return ErrQueueSendmailFailed;
  };
  S->Queue.RetryStrategy.Set({1, 1, 1});
  S->Reports.RetryBeforeNotify.Set(2);
  std::string mid = Queue("Subject: far\r\n\r\nx\r\n", "s@example.org", {"r@remote.example"});
  for (int i = 0; i < 5; ++i) {
    q.Run(ctx, "update smtp_queue set last_try_time = last_try_time - 10");
    ASSERT_FALSE(ProcessQueue(ctx, opts));
  }
  EXPECT_EQ(Rows(), 0);
  auto got = Inbox("s@example.org");
  ASSERT_EQ(got.size(), 2u);
  std::string decoded;
  for (const auto& m : got) {
    EXPECT_TRUE(
        m.starts_with("Return-Path: <delivery-daemon@example.org>\r\n"
                      "Envelope-to: s@example.org\r\n"))
        << m;
    decoded += testsupport::RunPython(
        "import sys, base64, email, email.policy\n"
        "m = email.message_from_bytes(base64.b64decode(sys.stdin.read()), "
        "policy=email.policy.default)\n"
        "print(m['From'], '|', m['To'], '|', m['Subject'])\n"
        "print(m.get_content())\n",
        common::util::Base64Encode(m));
  }
  EXPECT_NE(decoded.find("s@example.org | r@remote.example | Ошибка доставки письма.\n"),
            std::string::npos)
      << decoded;
  EXPECT_NE(decoded.find("s@example.org | r@remote.example | Ошибка доставки письма. Исчерпан "
                         "лимит попыток доставки.\n"),
            std::string::npos)
      << decoded;
  // Each names the message, its sender and its recipient.
  const std::string about =
      "ID письма: " + mid + "\nОтправитель: s@example.org\nПолучатель: r@remote.example\n";
  auto first = decoded.find(about);
  ASSERT_NE(first, std::string::npos) << decoded;
  EXPECT_NE(decoded.find(about, first + 1), std::string::npos) << decoded;
}

}  // namespace
}  // namespace orvo::engines::mail::queue
