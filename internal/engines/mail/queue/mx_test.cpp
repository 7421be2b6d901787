// Remote delivery to MX hosts, smart hosts and migration peers found through
// a private DNS: the program runs inside the network namespace of
// tests/netns/run.sh, where the resolver asks the nsd of the test on
// 127.0.0.1 and private Postfix instances listen on port 25 of 127.0.0.2,
// 127.0.0.3, 127.0.0.4 and ::1, and a submission service on 127.0.0.5:587.
// The queue, the settings database and the mail storage are those of the
// test run.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <regex>
#include <sstream>

#include "internal/common/trace/trace.h"
#include "internal/engines/mail/extensions/dkim/dkim.h"
#include "internal/engines/mail/queue/test_support.h"
#include "internal/migration/migration.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/settings_v2/settings.h"
#include "tests/testsupport/dns.h"
#include "tests/testsupport/postfix.h"

namespace orvo::engines::mail::queue {
namespace {

namespace trace = common::trace;
namespace dkim = extensions::dkim;
using settings_v2::S;
using testing::LogToFile;
using testsupport::Postfix;
using testsupport::PostfixOptions;

// The records of the zone "remote.test", names relative to it.
const std::string kRemoteZone = R"(
mx1 A 127.0.0.2
mx2 A 127.0.0.3
mx3 A 127.0.0.4
six AAAA ::1
both A 127.0.0.1
both A 127.0.0.2
smarthost A 127.0.0.5
other A 127.0.0.5
peer A 127.0.0.2
bare A 127.0.0.3
order MX 20 mx3
order MX 10 mx1
order MX 10 mx2
busy MX 10 mx1
busy MX 20 mx2
backup MX 5 mx1
backup MX 10 mx2
gone MX 10 mx1
gone MX 20 mx2
two MX 10 both
v6 MX 10 six
aonly A 127.0.0.3
nullmx MX 0 .
tls12 MX 10 mx2
plain MX 10 mx3
mx4 A 127.0.0.7
idle MX 10 mx4
)";

const std::vector<std::string> kDomains = {
    "order.remote.test", "busy.remote.test",  "gone.remote.test",   "two.remote.test",
    "v6.remote.test",    "aonly.remote.test", "tls12.remote.test",  "plain.remote.test",
    "remote.test",       "example.org",       "backup.remote.test", "idle.remote.test"};

// The Postfix instances and the authentication service, shared by the tests
// of the program.
struct Peers {
  testsupport::TestCA ca;
  std::unique_ptr<testing::DovecotAuth> auth;
  std::unique_ptr<Postfix> mx1, mx2, mx3, mx4, six, submission, plainSubmission;
  std::string bundle;
};
Peers* peers = nullptr;

class RemoteMX : public testing::QueueTest {
 protected:
  static void SetUpTestSuite() {
    peers = new Peers;
    auto& p = *peers;
    ASSERT_TRUE(p.ca.Ok());
    auto [cert, key] = p.ca.Issue("mx.remote.test", "DNS:mx1.remote.test,DNS:mx2.remote.test");
    auto [scert, skey] = p.ca.Issue("smarthost.remote.test", "DNS:smarthost.remote.test");
    p.auth = std::make_unique<testing::DovecotAuth>();
    auto start = [&](std::vector<std::string> listen, PostfixOptions o) {
      o.listen = std::move(listen);
      o.domains = kDomains;
      o.recipientAccess.insert(
          {{"r@busy.remote.test", "450 4.2.0 busy"}, {"r@gone.remote.test", "550 5.1.1 gone"}});
      auto pf = std::make_unique<Postfix>(std::move(o));
      EXPECT_TRUE(pf->Start()) << pf->Output() << pf->Log();
      return pf;
    };
    PostfixOptions tls;
    tls.certFile = cert;
    tls.keyFile = key;
    PostfixOptions primary = tls;
    // Busy only here: the backup MX of that domain takes the recipient.
    primary.recipientAccess = {{"r@backup.remote.test", "450 4.2.0 busy"}};
    p.mx1 = start({"127.0.0.2:25", "127.0.0.2:2525"}, primary);
    PostfixOptions tls12 = tls;
    tls12.tlsProtocols = "!SSLv2, !SSLv3, !TLSv1, !TLSv1.1, !TLSv1.3";
    p.mx2 = start({"127.0.0.3:25"}, tls12);
    p.mx3 = start({"127.0.0.4:25"}, {});
    // A server that ends a session after a few seconds without a command.
    PostfixOptions impatient;
    impatient.extra = "smtpd_timeout = 5s\n";
    p.mx4 = start({"127.0.0.7:25"}, impatient);
    PostfixOptions v6;
    v6.inetProtocols = "all";
    p.six = start({"[::1]:25", "[::1]:2525"}, v6);
    PostfixOptions sub;
    sub.certFile = scert;
    sub.keyFile = skey;
    sub.saslPath = p.auth->Socket();
    p.submission = start({"127.0.0.5:587"}, sub);
    PostfixOptions plainSub;
    plainSub.saslPath = p.auth->Socket();
    plainSub.authOnlyTLS = false;
    p.plainSubmission = start({"127.0.0.6:587"}, plainSub);
    // The test's authority joins the system's roots inside the namespace.
    p.bundle = p.ca.Bundle();
    ASSERT_EQ(
        mount(p.bundle.c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr),
        0);
  }
  static void TearDownTestSuite() {
    umount("/etc/ssl/certs/ca-certificates.crt");
    delete peers;
    peers = nullptr;
  }

  void SetUp() override {
    QueueTest::SetUp();
    if (HasFatalFailure()) return;
    S->Queue.SendMessages.TimeoutSec.Set(120);
    S->Queue.SendMessages.RemoteTLSMinVer.Set("1.2");
    UseRemote(nullptr);
  }

  // Remote delivery over SMTP, keeping its sessions in sessions when given;
  // the remote-failure notices collected.
  void UseRemote(SessionCache* sessions) {
    opts.Remote = [this, sessions](const Context& c, types::DeliveryItem& item,
                                   const std::optional<types::SmartHost>& sh) {
      return smtpSendMsg(
          c, item, sh,
          [this](const Context&, const Notice& n, const std::string& srv, const std::string& msg) {
            std::lock_guard lk(mu);
            failNotices.push_back(n.Rcpt + " | " + srv + " | " + msg);
            return orvo::Error();
          },
          sessions);
    };
  }

  // One run of the queue over the rows due now.
  void Run() {
    q.Run(ctx, "update smtp_queue set last_try_time = 0");
    ASSERT_FALSE(ProcessQueue(ctx, opts));
  }

  // The messages each instance holds for a recipient.
  static std::size_t CountFor(Postfix& p, const std::string& rcpt) {
    std::size_t n = 0;
    for (const auto& m : p.Messages())
      if (m.find("Delivered-To: " + rcpt + "\n") != std::string::npos) ++n;
    return n;
  }

  // The message an instance holds for the recipient, waited for.
  static std::string MessageFor(Postfix& p, const std::string& rcpt,
                                std::chrono::seconds limit = std::chrono::seconds(120)) {
    for (auto until = std::chrono::steady_clock::now() + limit;;) {
      for (const auto& m : p.Messages())
        if (m.find("Delivered-To: " + rcpt + "\n") != std::string::npos) return m;
      if (std::chrono::steady_clock::now() > until) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::mutex mu;
  std::vector<std::string> failNotices;
};

TEST_F(RemoteMX, PreferencesAddressesAndReplies) {
  testsupport::Nsd dns({{"remote.test", kRemoteZone}});
  ASSERT_TRUE(dns.Ready()) << dns.Log();
  auto& p = *peers;
  LogToFile log;
  common::journal::SetDebug(true);

  // 20, 10, 10: the two 10s take every message, never the 20.
  for (int i = 0; i < 4; ++i)
    Queue("From: s@example.org\r\nSubject: order " + std::to_string(i) + "\r\n\r\nx\r\n",
          "s@example.org", {"r@order.remote.test"});
  Run();
  EXPECT_EQ(Rows(), 0);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       CountFor(*p.mx1, "r@order.remote.test") + CountFor(*p.mx2, "r@order.remote.test") < 4 &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(CountFor(*p.mx1, "r@order.remote.test") + CountFor(*p.mx2, "r@order.remote.test"), 4u);
  EXPECT_EQ(CountFor(*p.mx3, "r@order.remote.test"), 0u);

  // The first address refuses the connection: the second takes it.
  Queue("From: s@example.org\r\nSubject: two\r\n\r\nx\r\n", "s@example.org", {"r@two.remote.test"});
  Run();
  EXPECT_EQ(Rows(), 0);
  EXPECT_FALSE(MessageFor(*p.mx1, "r@two.remote.test").empty());
  EXPECT_NE(log.Text().find("Failed to send via: 127.0.0.1. error: dial tcp 127.0.0.1:25: connect: "
                            "connection refused"),
            std::string::npos)
      << log.Text();

  // 450 to RCPT at the primary: the backup MX takes it in the same run.
  Queue("From: s@example.org\r\nSubject: backup\r\n\r\nx\r\n", "s@example.org",
        {"r@backup.remote.test"});
  Run();
  EXPECT_EQ(Rows(), 0);
  EXPECT_FALSE(MessageFor(*p.mx2, "r@backup.remote.test").empty());
  EXPECT_EQ(CountFor(*p.mx1, "r@backup.remote.test"), 0u);
  EXPECT_NE(log.Text().find("Failed to send via: 127.0.0.2. error: 450 4.2.0 "
                            "<r@backup.remote.test>: Recipient address rejected: busy"),
            std::string::npos)
      << log.Text();
  EXPECT_NE(log.Text().find("=> r@backup.remote.test to mx2.remote.test(127.0.0.3) OK."),
            std::string::npos)
      << log.Text();

  // 450 at every MX: each is asked once, and the row is retried later.
  Queue("From: s@example.org\r\nSubject: busy\r\n\r\nx\r\n", "s@example.org",
        {"r@busy.remote.test"});
  Run();
  EXPECT_EQ(q.Text(ctx, "select retry_count::text from smtp_queue"), "1");
  EXPECT_TRUE(p.mx1->WaitLog("<r@busy.remote.test>: Recipient address rejected: busy"));
  EXPECT_TRUE(p.mx2->WaitLog("<r@busy.remote.test>: Recipient address rejected: busy"));
  EXPECT_NE(log.Text().find("=> r@busy.remote.test to mx2.remote.test [127.0.0.3] FAIL: 450 4.2.0 "
                            "<r@busy.remote.test>: Recipient address rejected: busy"),
            std::string::npos)
      << log.Text();
  q.Run(ctx, "delete from smtp_queue");

  // 550: the remote-failure notice and the row removed after one try.
  Queue("From: s@example.org\r\nSubject: gone\r\n\r\nx\r\n", "s@example.org",
        {"r@gone.remote.test"});
  Run();
  EXPECT_EQ(Rows(), 0);
  ASSERT_EQ(failNotices.size(), 1u);
  EXPECT_EQ(failNotices[0],
            "r@gone.remote.test | mx1.remote.test [127.0.0.2] | (550) 5.1.1 "
            "<r@gone.remote.test>: Recipient address rejected: gone");
  EXPECT_EQ(p.mx2->Log().find("gone.remote.test"), std::string::npos);

  // An IPv6 MX is dialled in brackets.
  Queue("From: s@example.org\r\nSubject: v6\r\n\r\nx\r\n", "s@example.org", {"r@v6.remote.test"});
  Run();
  EXPECT_EQ(Rows(), 0);
  EXPECT_FALSE(MessageFor(*p.six, "r@v6.remote.test").empty());
  EXPECT_NE(log.Text().find("Trying to send via: [::1]"), std::string::npos);
  EXPECT_NE(log.Text().find("=> r@v6.remote.test to six.remote.test([::1]) OK. Remote server "
                            "answer: 2.0.0 Ok: queued as "),
            std::string::npos)
      << log.Text();
  common::journal::SetDebug(false);
}

TEST_F(RemoteMX, DomainsWithoutMXRecordsAndNullMX) {
  testsupport::Nsd dns({{"remote.test", kRemoteZone}});
  ASSERT_TRUE(dns.Ready()) << dns.Log();
  auto& p = *peers;
  LogToFile log;
  // Only an address: it is the mail host.
  Queue("From: s@example.org\r\nSubject: a\r\n\r\nx\r\n", "s@example.org", {"r@aonly.remote.test"});
  Run();
  EXPECT_EQ(Rows(), 0);
  EXPECT_FALSE(MessageFor(*p.mx2, "r@aonly.remote.test").empty());

  // A null MX: refused for good at once, with the notice.
  std::string mid = Queue("From: s@example.org\r\nSubject: n\r\n\r\nx\r\n", "s@example.org",
                          {"r@nullmx.remote.test"});
  Run();
  EXPECT_EQ(Rows(), 0);
  ASSERT_EQ(failNotices.size(), 1u);
  EXPECT_EQ(failNotices[0],
            "r@nullmx.remote.test | nullmx.remote.test (null MX) | the domain accepts no mail "
            "(null MX)");
  EXPECT_EQ(log.Count("[SMTP queue MID=" + mid +
                      "] => r@nullmx.remote.test to nullmx.remote.test PERMANENT ERROR: the domain "
                      "accepts no mail (null MX)\n"),
            1)
      << log.Text();

  // Neither records nor addresses: the Part's failure, retried.
  Queue("From: s@example.org\r\nSubject: none\r\n\r\nx\r\n", "s@example.org",
        {"r@nothing.remote.test"});
  Run();
  EXPECT_EQ(q.Text(ctx, "select retry_count::text from smtp_queue"), "1");
  EXPECT_NE(log.Text().find("=> r@nothing.remote.test FAIL: failed to get mx records for domain: "
                            "nothing.remote.test"),
            std::string::npos)
      << log.Text();
}

TEST_F(RemoteMX, TheTLSPolicy) {
  testsupport::Nsd dns({{"remote.test", kRemoteZone}});
  ASSERT_TRUE(dns.Ready()) << dns.Log();
  auto& p = *peers;
  struct Case {
    const char* name;
    std::string minVersion;
    bool allowPlain;
    const char* rcpt;
    Postfix* peer;
    // "tls", "plain" or "retried"
    std::string outcome;
  } cases[] = {
      {"TLS 1.2 server, minimum 1.2", "1.2", false, "a@tls12.remote.test", p.mx2.get(), "tls"},
      {"TLS 1.2 server, empty minimum", "", false, "b@tls12.remote.test", p.mx2.get(), "retried"},
      {"the same, domain allowed in plain text", "", true, "c@tls12.remote.test", p.mx2.get(),
       "plain"},
      {"no STARTTLS", "1.2", false, "d@plain.remote.test", p.mx3.get(), "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    S->Queue.SendMessages.RemoteTLSMinVer.Set(c.minVersion);
    std::string domain = std::string(c.rcpt).substr(std::string(c.rcpt).find('@') + 1);
    S->Queue.SendMessages.AllowPlainTransferForDomains.Set(
        c.allowPlain ? std::vector<std::string>{domain} : std::vector<std::string>{});
    Queue("From: s@example.org\r\nSubject: tls\r\n\r\nx\r\n", "s@example.org", {c.rcpt});
    Run();
    if (c.outcome == "retried") {
      EXPECT_EQ(Rows(), 1);
      q.Run(ctx, "delete from smtp_queue");
      continue;
    }
    EXPECT_EQ(Rows(), 0);
    auto m = MessageFor(*c.peer, c.rcpt);
    // Postfix's own Received field says whether the session was encrypted.
    bool overTLS = m.find(") with ESMTPS id ") != std::string::npos;
    EXPECT_EQ(overTLS, c.outcome == "tls") << m;
  }
}

TEST_F(RemoteMX, SmartHosts) {
  testsupport::Nsd dns({{"remote.test", kRemoteZone}});
  ASSERT_TRUE(dns.Ready()) << dns.Log();
  auto& p = *peers;
  LogToFile log;
  // From an outgoing rule (the row's smart host), over STARTTLS with the
  // certificate checked, then AUTH PLAIN.
  types::MessageMeta meta;
  meta.SmartHost = "u:secret@smarthost.remote.test:587";
  Queue("From: s@example.org\r\nSubject: rule\r\n\r\nx\r\n", "s@example.org",
        {"a@order.remote.test"}, false, meta);
  Run();
  EXPECT_EQ(Rows(), 0);
  auto m = MessageFor(*p.submission, "a@order.remote.test");
  EXPECT_NE(m.find(") with ESMTPSA id "), std::string::npos) << m << p.submission->Log();
  EXPECT_NE(p.submission->Log().find("sasl_method=PLAIN, sasl_username=u"), std::string::npos);
  EXPECT_NE(log.Text().find("=> a@order.remote.test over smarthost (smarthost.remote.test) "
                            "[smarthost.remote.test (127.0.0.5)] OK. SmartHost answer: "),
            std::string::npos)
      << log.Text();
  EXPECT_EQ(log.Text().find("secret"), std::string::npos) << log.Text();

  // The domain's own smart host from its storage settings.
  auto params = plugins::mailstorage::pgsql2::settings::GetParams("example.org");
  ASSERT_TRUE(params);
  auto own = std::make_shared<types::SmartHost>();
  own->Host = "smarthost.remote.test";
  own->Port = 587;
  own->User = "u";
  own->Pass = "secret";
  (*params)->SmartHost = own;
  Queue("From: s@example.org\r\nSubject: own\r\n\r\nx\r\n", "s@example.org",
        {"b@order.remote.test"});
  Run();
  EXPECT_EQ(Rows(), 0);
  EXPECT_FALSE(MessageFor(*p.submission, "b@order.remote.test").empty());

  // A server without STARTTLS: PLAIN keeps the password, the row is
  // retried.
  own->Host = "127.0.0.6";
  Queue("From: s@example.org\r\nSubject: plain\r\n\r\nx\r\n", "s@example.org",
        {"c@order.remote.test"});
  Run();
  EXPECT_EQ(q.Text(ctx, "select retry_count::text from smtp_queue"), "1");
  EXPECT_NE(log.Text().find("=> c@order.remote.test over smarthost [127.0.0.6] FAIL: "
                            "unencrypted connection"),
            std::string::npos)
      << log.Text();
  q.Run(ctx, "delete from smtp_queue");

  // A certificate for another name: refused, retried.
  own->Host = "other.remote.test";
  Queue("From: s@example.org\r\nSubject: other\r\n\r\nx\r\n", "s@example.org",
        {"d@order.remote.test"});
  Run();
  EXPECT_EQ(q.Text(ctx, "select retry_count::text from smtp_queue"), "1");
  EXPECT_NE(log.Text().find("=> d@order.remote.test over smarthost [127.0.0.5] FAIL: tls: failed "
                            "to verify certificate"),
            std::string::npos)
      << log.Text();
  (*params)->SmartHost = nullptr;
}

TEST_F(RemoteMX, MigrationPeers) {
  testsupport::Nsd dns({{"remote.test", kRemoteZone}});
  ASSERT_TRUE(dns.Ready()) << dns.Log();
  auto& p = *peers;
  S->Srv.MigrationMode.Set(true);
  struct Case {
    std::string peer;
    Postfix* at;
    std::string line;  // the success line's host and address
  } cases[] = {
      {"peer.remote.test:2525", p.mx1.get(), "peer.remote.test(127.0.0.2)"},
      {"bare.remote.test", p.mx2.get(), "bare.remote.test(127.0.0.3)"},
      {"[::1]:2525", p.six.get(), "::1(::1)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    ASSERT_FALSE(migration::SetSettings(ctx, "example.org", "virt.example.org",
                                        {"moved@example.org"}, {c.peer}));
    LogToFile log;
    std::string rcpt = "waiting" + std::to_string(n++) + "@example.org";
    Queue("From: s@example.org\r\nSubject: migr\r\n\r\nx\r\n", "s@remote.test", {rcpt});
    Run();
    EXPECT_EQ(Rows(), 0);
    EXPECT_FALSE(MessageFor(*c.at, rcpt).empty());
    EXPECT_NE(log.Text().find("=> " + rcpt + " to " + c.line +
                              " OK (migration mode). Remote "
                              "server answer: "),
              std::string::npos)
        << log.Text();
  }
  S->Srv.MigrationMode.Set(false);
}

// The sessions a run opens, counted at the peer: Postfix logs every session
// it ends with the commands it was given.
TEST_F(RemoteMX, SessionsCarrySeveralMessages) {
  testsupport::Nsd dns({{"remote.test", kRemoteZone}});
  ASSERT_TRUE(dns.Ready()) << dns.Log();
  auto& p = *peers;
  // One worker, so that the messages follow each other on one session.
  S->Queue.ConcurrentJobs.Set(1);
  SessionCache sessions(
      {.MaxMessages = 5, .MaxAge = std::chrono::minutes(10), .Idle = std::chrono::minutes(10)});
  UseRemote(&sessions);
  auto disconnects = [](const std::string& log, std::size_t from) {
    std::vector<std::string> lines;
    std::istringstream in(log.substr(from));
    for (std::string line; std::getline(in, line);)
      if (auto at = line.find(": disconnect from "); at != std::string::npos)
        lines.push_back(line.substr(line.find(' ', at + 18) + 1));
    return lines;
  };

  // Seven messages to the smart host, five at most on a session: two
  // sessions over STARTTLS, each authenticated once, RSET between messages.
  std::size_t before = p.submission->Log().size();
  types::MessageMeta meta;
  meta.SmartHost = "u:secret@smarthost.remote.test:587";
  for (int i = 0; i < 7; ++i)
    Queue("From: s@example.org\r\nSubject: reuse " + std::to_string(i) + "\r\n\r\nx\r\n",
          "s@example.org", {"reuse" + std::to_string(i) + "@order.remote.test"}, false, meta);
  Run();
  EXPECT_EQ(Rows(), 0);
  for (int i = 0; i < 7; ++i)
    EXPECT_FALSE(
        MessageFor(*p.submission, "reuse" + std::to_string(i) + "@order.remote.test").empty())
        << i;
  // The second session waits for more.
  EXPECT_EQ(sessions.Size(), 1u);
  sessions.CloseAll();
  EXPECT_TRUE(p.submission->WaitLog("mail=2 rcpt=2 data=2 rset=1 quit=1")) << p.submission->Log();
  EXPECT_EQ(disconnects(p.submission->Log(), before),
            (std::vector<std::string>{
                "ehlo=2 starttls=1 auth=1 mail=5 rcpt=5 data=5 rset=4 quit=1 commands=24",
                "ehlo=2 starttls=1 auth=1 mail=2 rcpt=2 data=2 rset=1 quit=1 commands=12"}))
      << p.submission->Log();

  // A refused recipient leaves the session usable: the next message goes
  // on it after RSET.
  before = p.mx1->Log().size();
  Queue("From: s@example.org\r\nSubject: gone\r\n\r\nx\r\n", "s@example.org",
        {"r@gone.remote.test"});
  Run();
  Queue("From: s@example.org\r\nSubject: after\r\n\r\nx\r\n", "s@example.org",
        {"after@gone.remote.test"});
  Run();
  EXPECT_EQ(Rows(), 0);
  EXPECT_FALSE(MessageFor(*p.mx1, "after@gone.remote.test").empty());
  sessions.CloseAll();
  EXPECT_TRUE(p.mx1->WaitLog("rcpt=1/2 data=1 rset=1 quit=1")) << p.mx1->Log();
  EXPECT_EQ(disconnects(p.mx1->Log(), before).size(), 1u) << p.mx1->Log();

  // The server ends a kept session: the next message goes on a new one in
  // the same run.
  before = p.mx4->Log().size();
  Queue("From: s@example.org\r\nSubject: first\r\n\r\nx\r\n", "s@example.org",
        {"first@idle.remote.test"});
  Run();
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(sessions.Size(), 1u);
  EXPECT_TRUE(p.mx4->WaitLog("timeout after END-OF-MESSAGE")) << p.mx4->Log();
  Queue("From: s@example.org\r\nSubject: second\r\n\r\nx\r\n", "s@example.org",
        {"second@idle.remote.test"});
  Run();
  EXPECT_EQ(Rows(), 0);
  EXPECT_FALSE(MessageFor(*p.mx4, "second@idle.remote.test").empty());
  EXPECT_FALSE(MessageFor(*p.mx4, "first@idle.remote.test").empty());
  sessions.CloseAll();
  // The first session was ended by the server, the second by QUIT.
  EXPECT_TRUE(p.mx4->WaitLog("mail=1 rcpt=1 data=1 quit=1")) << p.mx4->Log();
  EXPECT_EQ(disconnects(p.mx4->Log(), before).size(), 2u) << p.mx4->Log();
}

// The record lines of GetDnsTxt served by the private DNS: what Postfix
// delivered verifies with opendkim-testmsg and with Python's dkim package,
// both asking that DNS.
TEST_F(RemoteMX, SignaturesVerifyAgainstThePublishedRecord) {
  ASSERT_FALSE(dkim::GenereateNewDkimKeyForDomain(ctx, "example.org", "big", 2048));
  auto big = dkim::GetDnsTxt(ctx, "example.org");
  ASSERT_TRUE(big);
  ASSERT_FALSE(dkim::GenereateNewDkimKeyForDomain(ctx, "signed.remote.test", "small", 1024));
  auto small = dkim::GetDnsTxt(ctx, "signed.remote.test");
  ASSERT_TRUE(small);
  testsupport::Nsd dns(
      {{"remote.test", kRemoteZone + *small + "\n"}, {"example.org", *big + "\n"}});
  ASSERT_TRUE(dns.Ready()) << dns.Log();
  auto& p = *peers;

  const std::string multipart =
      "From: s@example.org\r\nTo: k@order.remote.test\r\nSubject: =?utf-8?b?0J/RgNC40LLQtdGC?=\r\n"
      "Date: Tue, 03 Dec 2024 10:15:00 +0300\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
      "Привет, мир!\r\n" +
      std::string(900, 'z') +
      "\r\n.\r\n--b\r\n"
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "AAECAwQFBgcICQ==\r\n--b--\r\n";
  struct Case {
    std::string sender, rcpt, tag;
  } cases[] = {
      {"s@example.org", "k@order.remote.test", "d=example.org; s=big;"},
      {"s@signed.remote.test", "l@order.remote.test", "d=signed.remote.test; s=small;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender);
    Queue(multipart, c.sender, {c.rcpt});
    Run();
    EXPECT_EQ(Rows(), 0);
    auto m = MessageFor(*p.mx1, c.rcpt, std::chrono::seconds(5));
    if (m.empty()) m = MessageFor(*p.mx2, c.rcpt);
    ASSERT_FALSE(m.empty());
    // One signature on top of what this server sent (below Postfix's own
    // fields), of the sender's domain.
    std::string unfolded = std::regex_replace(m, std::regex("\n[ \t]+"), " ");
    EXPECT_NE(unfolded.find("\nDKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; " + c.tag),
              std::string::npos)
        << m;
    EXPECT_EQ(unfolded.find("DKIM-Signature:"), unfolded.rfind("DKIM-Signature:"));
    std::string crlf = std::regex_replace(m, std::regex("\n"), "\r\n");
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.path() / "m.eml", crlf);
    std::string cmd = "opendkim-testmsg < " + (dir.path() / "m.eml").string() + " > " +
                      (dir.path() / "out").string() + " 2>&1";
    int rc = std::system(cmd.c_str());
    std::ifstream out(dir.path() / "out");
    EXPECT_EQ(rc, 0) << std::string(std::istreambuf_iterator<char>(out), {});
    EXPECT_EQ(testsupport::RunPython("import sys, dkim\n"
                                     "print('ok' if dkim.verify(sys.stdin.buffer.read()) else "
                                     "'bad')\n",
                                     crlf),
              "ok\n");
  }
}

}  // namespace
}  // namespace orvo::engines::mail::queue
