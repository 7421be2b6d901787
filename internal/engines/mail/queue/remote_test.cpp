// Remote delivery against real peers on loopback ports: a private Postfix
// (plain, STARTTLS, a TLS 1.2-only smtpd, recipients answered 450 and 550,
// SASL through a private Dovecot), signatures checked by Python's dkim
// package on what Postfix delivered, and a scripted peer for the answers
// Postfix does not give.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <regex>

#include "internal/common/errors/errors.h"
#include "internal/common/smtp/smtp.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/mailnet/resolver.h"
#include "internal/engines/mail/extensions/dkim/dkim.h"
#include "internal/engines/mail/queue/test_support.h"
#include "internal/settings_v2/settings.h"
#include "tests/testsupport/postfix.h"
#include "tests/testsupport/smtp_peer.h"

namespace orvo::engines::mail::queue {
namespace {

namespace trace = common::trace;
namespace smtp = common::smtp;
namespace dkim = extensions::dkim;
using settings_v2::S;
using testsupport::Postfix;
using testsupport::PostfixOptions;

// Python's dkim package judges the message with the record value given as
// the DNS answer for its selector.
std::string Verify(const std::string& record, const std::string& message) {
  return testsupport::RunPython(R"(
import sys, dkim
record, message = sys.stdin.buffer.read().split(b"\n", 1)
print("ok" if dkim.verify(message, dnsfunc=lambda name, timeout=5: record) else "bad")
)",
                                record + "\n" + message);
}

std::string RecordValue(const std::string& line) {
  std::string out;
  std::regex str("\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), str); it != std::sregex_iterator();
       ++it)
    out += (*it)[1].str();
  return out;
}

int CodeOf(const orvo::Error& err) {
  auto* r = trace::As<smtp::ReplyError>(err);
  return r ? r->Code : 0;
}

class RemoteDelivery : public testing::QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    if (HasFatalFailure()) return;
    S->Queue.SendMessages.TimeoutSec.Set(120);
    S->Queue.SendMessages.RemoteTLSMinVer.Set("1.2");
    ASSERT_TRUE(ca.Ok());
    std::tie(cert, key) = ca.Issue("mx.test", "DNS:mx.test,IP:127.0.0.1");
    remoteFail = [this](const Context&, const Notice& n, const std::string& srv,
                        const std::string& msg) -> orvo::Error {
      std::lock_guard lk(mu);
      failNotices.push_back(n.ID + " " + n.Sender + " " + n.Rcpt + " | " + srv + " | " + msg);
      return {};
    };
  }

  // A started Postfix for remote.example on a free port of the address.
  // A port found free can be taken by another test before Postfix binds
  // it, and then Postfix does not start: it tries another one.
  std::unique_ptr<Postfix> StartPostfix(PostfixOptions o,
                                        const std::string& address = "127.0.0.1") {
    o.domains = {"remote.example"};
    std::unique_ptr<Postfix> p;
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = testsupport::FreePort();
      o.listen = {address + ":" + std::to_string(port)};
      p = std::make_unique<Postfix>(o);
      if (p->Start()) return p;
    }
    ADD_FAILURE() << p->Output() << p->Log();
    return p;
  }

  types::DeliveryItem Item(const std::string& body, const std::string& rcpt = "r@remote.example",
                           const std::string& sender = "s@example.org") {
    types::DeliveryItem di;
    di.MID = "mid1@mx.example.org";
    di.Sender = sender;
    di.Rcpt = rcpt;
    di.Body = body;
    di.Meta = std::make_shared<types::MessageMeta>();
    return di;
  }

  types::SmartHost Relay(const std::string& host = "127.0.0.1") {
    types::SmartHost sh;
    sh.Host = host;
    sh.Port = port;
    return sh;
  }

  testsupport::TestCA ca;
  std::string cert, key;
  int port = 0;
  std::mutex mu;
  std::vector<std::string> failNotices;
  RemoteFailNotice remoteFail;
};

const std::string kMsg =
    "From: s@example.org\r\nTo: r@remote.example\r\nSubject: hello\r\n"
    "Date: Tue, 03 Dec 2024 10:15:00 +0300\r\n"
    "Message-ID: <m1@example.org>\r\n\r\nfirst line\r\n.dot line\r\n";

// The message as Postfix stored it ends with what was sent.
void ExpectDelivered(Postfix& p, const std::string& body) {
  auto got = p.WaitMessages(1);
  ASSERT_EQ(got.size(), 1u) << p.Log();
  std::string stored = std::regex_replace(got[0], std::regex("\n"), "\r\n");
  EXPECT_TRUE(stored.ends_with(body)) << stored;
}

TEST_F(RemoteDelivery, StartTLSWhenOfferedAndThePlainTextPolicy) {
  struct Case {
    const char* name;
    bool tls;
    std::string protocols;  // of Postfix
    std::string minVersion;
    bool allowPlain;
    // "tls": delivered over TLS; "plain": delivered in plain text; "fail".
    std::string outcome;
  } cases[] = {
      {"no STARTTLS offered", false, "", "1.2", false, "plain"},
      {"TLS with the default minimum", true, "", "1.2", false, "tls"},
      {"a TLS 1.2-only server and a minimum of 1.2", true,
       "!SSLv2, !SSLv3, !TLSv1, !TLSv1.1, !TLSv1.3", "1.2", false, "tls"},
      {"a TLS 1.2-only server and an empty minimum (1.3)", true,
       "!SSLv2, !SSLv3, !TLSv1, !TLSv1.1, !TLSv1.3", "", false, "fail"},
      {"the same with the domain allowed in plain text", true,
       "!SSLv2, !SSLv3, !TLSv1, !TLSv1.1, !TLSv1.3", "", true, "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PostfixOptions o;
    if (c.tls) {
      o.certFile = cert;
      o.keyFile = key;
      o.tlsProtocols = c.protocols;
    }
    auto p = StartPostfix(o);
    S->Queue.SendMessages.RemoteTLSMinVer.Set(c.minVersion);
    S->Queue.SendMessages.AllowPlainTransferForDomains.Set(
        c.allowPlain ? std::vector<std::string>{"remote.example"} : std::vector<std::string>{});
    testing::LogToFile log;
    common::journal::SetDebug(true);
    auto reply = sendMail(ctx, "127.0.0.1:" + std::to_string(port), nullptr, "s@example.org",
                          "r@remote.example", kMsg, "mx.test", false);
    common::journal::SetDebug(false);
    if (c.outcome == "fail") {
      ASSERT_FALSE(reply);
      EXPECT_EQ(CodeOf(reply.error()), 0) << reply.error().Text();
      EXPECT_TRUE(p->Messages().empty());
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().Text() << p->Log();
    EXPECT_TRUE(reply->starts_with("2.0.0 Ok: queued as ")) << *reply;
    ExpectDelivered(*p, kMsg);
    bool overTLS = p->Log().find("TLS connection established from") != std::string::npos;
    EXPECT_EQ(overTLS, c.outcome == "tls") << p->Log();
    EXPECT_EQ(log.Count("STARTTLS failed. Trying to send in plaintext mode. s@example.org => "
                        "r@remote.example [127.0.0.1:" +
                        std::to_string(port) + "]. error: "),
              c.allowPlain ? 1 : 0)
        << log.Text();
    if (c.minVersion == "1.2" && c.tls && !c.protocols.empty()) {
      EXPECT_NE(p->Log().find("TLSv1.2 with cipher"), std::string::npos) << p->Log();
    }
  }
}

TEST_F(RemoteDelivery, RepliesOfTheServerKeepTheirCode) {
  PostfixOptions o;
  o.recipientAccess = {{"busy@remote.example", "450 4.2.0 busy"},
                       {"gone@remote.example", "550 5.1.1 gone"}};
  auto p = StartPostfix(o);
  for (auto [rcpt, code] : {std::pair{"busy@remote.example", 450}, {"gone@remote.example", 550}}) {
    auto reply = sendMail(ctx, "127.0.0.1:" + std::to_string(port), nullptr, "s@example.org", rcpt,
                          kMsg, "mx.test", false);
    ASSERT_FALSE(reply);
    EXPECT_EQ(CodeOf(reply.error()), code) << reply.error().Text();
  }
  // An empty envelope sender goes as "<>" to a server without SMTPUTF8.
  auto reply = sendMail(ctx, "127.0.0.1:" + std::to_string(port), nullptr, "", "r@remote.example",
                        kMsg, "mx.test", false);
  ASSERT_TRUE(reply) << reply.error().Text();
  auto got = p->WaitMessages(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("Return-Path: <>\n")) << got[0];
}

TEST_F(RemoteDelivery, SmartHostsSignedMessagesAndPermanentRefusals) {
  PostfixOptions o;
  o.recipientAccess = {{"gone@remote.example", "550 5.1.1 gone"}};
  auto p = StartPostfix(o);
  ASSERT_FALSE(dkim::GenereateNewDkimKeyForDomain(ctx, "example.org", "sel", 2048));
  auto line = dkim::GetDnsTxt(ctx, "example.org");
  ASSERT_TRUE(line);
  std::string longLine(2000, 'y');
  std::string multipart =
      "From: s@example.org\r\nTo: r@remote.example\r\nSubject: =?utf-8?b?0J/RgNC40LLQtdGC?=\r\n"
      "Date: Tue, 03 Dec 2024 10:15:00 +0300\r\nMIME-Version: 1.0\r\nContent-Type: "
      "multipart/alternative; boundary=\"zz\"\r\n\r\n"
      "--zz\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
      "Привет " +
      longLine +
      "\r\n.\r\n--zz\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
      "<p>Привет</p>\r\n--zz--\r\n";
  testing::LogToFile log;
  for (const std::string& body : {kMsg, multipart}) {
    auto item = Item(body);
    ASSERT_FALSE(smtpSendMsg(ctx, item, Relay(), remoteFail));
    EXPECT_TRUE(
        item.Body.starts_with("DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; "
                              "d=example.org; s=sel;"));
    EXPECT_EQ(Verify(RecordValue(*line), item.Body), "ok\n");
  }
  auto got = p->WaitMessages(2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& m : got) {
    EXPECT_EQ(Verify(RecordValue(*line), m), "ok\n") << m;
    std::size_t n = 0;
    for (auto pos = m.find("DKIM-Signature:"); pos != std::string::npos;
         pos = m.find("DKIM-Signature:", pos + 1))
      ++n;
    EXPECT_EQ(n, 1u);
  }
  EXPECT_EQ(log.Count("[SMTP queue MID=mid1@mx.example.org] => r@remote.example over smarthost "
                      "(127.0.0.1) [127.0.0.1] OK. SmartHost answer: 2.0.0 Ok: queued as "),
            2)
      << log.Text();

  // A domain without a key leaves unsigned.
  auto unsigned_ = Item(kMsg, "r@remote.example", "s@other.example");
  ASSERT_FALSE(smtpSendMsg(ctx, unsigned_, Relay(), remoteFail));
  EXPECT_EQ(unsigned_.Body, kMsg);

  // A 5xx reply is final: the notice names the server and its answer.
  auto gone = Item(kMsg, "gone@remote.example");
  auto err = smtpSendMsg(ctx, gone, Relay(), remoteFail);
  EXPECT_TRUE(trace::Is(err, ErrQueueSendmailPermanentError)) << err.Text();
  ASSERT_EQ(failNotices.size(), 1u);
  EXPECT_EQ(failNotices[0],
            "mid1@mx.example.org s@example.org gone@remote.example | 127.0.0.1 [127.0.0.1] | "
            "(550) 5.1.1 <gone@remote.example>: Recipient address rejected: gone");
  EXPECT_EQ(log.Count("=> gone@remote.example over smarthost [127.0.0.1] PERMANENT ERROR: 5.1.1 "
                      "<gone@remote.example>: Recipient address rejected: gone\n"),
            1)
      << log.Text();

  // A smart host given by name that resolves through the hosts file.
  auto named = Item(kMsg);
  ASSERT_FALSE(smtpSendMsg(ctx, named, Relay("localhost"), remoteFail));
  EXPECT_GE(log.Count("=> r@remote.example over smarthost (localhost) [localhost ("), 1)
      << log.Text();
}

TEST_F(RemoteDelivery, SmartHostAuthenticationAndCertificates) {
  testing::DovecotAuth dovecot;
  ASSERT_TRUE(std::filesystem::exists(dovecot.Socket()));
  // The server's certificate names 127.0.0.2, its address, and chains to
  // the test's authority, which the system's roots include here.
  auto [c2, k2] = ca.Issue("relay.test", "IP:127.0.0.2");
  PostfixOptions o;
  o.certFile = c2;
  o.keyFile = k2;
  o.saslPath = dovecot.Socket();
  auto started = StartPostfix(o, "127.0.0.2");
  ASSERT_FALSE(HasFailure()) << dovecot.Log();
  Postfix& p = *started;
  std::string bundle = ca.Bundle();
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);

  testing::LogToFile log;
  auto sh = Relay("127.0.0.2");
  sh.User = "u@example.org";
  sh.Pass = "secret";
  auto item = Item(kMsg);
  ASSERT_FALSE(smtpSendMsg(ctx, item, sh, remoteFail)) << p.Log();
  ExpectDelivered(p, kMsg);
  EXPECT_NE(p.Log().find("sasl_method=PLAIN, sasl_username=u@example.org"), std::string::npos)
      << p.Log();
  // The log names the host, never the credentials.
  EXPECT_EQ(log.Text().find("secret"), std::string::npos) << log.Text();

  // A wrong password is the server's refusal.
  sh.Pass = "wrong";
  auto refused = Item(kMsg);
  auto err = smtpSendMsg(ctx, refused, sh, remoteFail);
  EXPECT_TRUE(trace::Is(err, ErrQueueSendmailPermanentError)) << err.Text();

  // A certificate the system's roots do not know, and one for another
  // name, are refused before anything is sent; the row is retried.
  sh.Pass = "secret";
  unsetenv("SSL_CERT_FILE");
  auto unknown = Item(kMsg);
  err = smtpSendMsg(ctx, unknown, sh, remoteFail);
  ASSERT_TRUE(err);
  EXPECT_FALSE(trace::Is(err, ErrQueueSendmailPermanentError));
  EXPECT_NE(err.Text().find("tls: failed to verify certificate"), std::string::npos) << err.Text();
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  auto reply = sendMail(ctx, "127.0.0.2:" + std::to_string(port),
                        smtp::PlainAuth("", "u@example.org", "secret", "relay.other"),
                        "s@example.org", "r@remote.example", kMsg, "relay.other", true);
  unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().Text().find("tls: failed to verify certificate"), std::string::npos)
      << reply.error().Text();
  EXPECT_EQ(p.Messages().size(), 1u);
}

TEST_F(RemoteDelivery, PlainAuthNeedsEncryption) {
  // No STARTTLS: PLAIN refuses to send the password to a server named
  // other than localhost, and the row is retried.
  testsupport::SmtpPeer peer(R"({"EHLO": "250-peer\n250 AUTH PLAIN", "AUTH": "235 2.7.0 ok"})");
  auto addr = peer.Address();
  types::SmartHost sh;
  sh.Host = "127.0.0.2";
  sh.Port = std::stoi(addr.substr(addr.rfind(':') + 1));
  sh.User = "u";
  sh.Pass = "p";
  // The scripted peer listens on 127.0.0.1 only: dial it by that address
  // under the name 127.0.0.2.
  auto reply = sendMail(ctx, addr, smtp::PlainAuth("", "u", "p", "127.0.0.2"), "s@example.org",
                        "r@remote.example", kMsg, "127.0.0.2", true);
  ASSERT_FALSE(reply);
  EXPECT_EQ(trace::UnTrace(reply.error()).Text(), "unencrypted connection");
  EXPECT_EQ(peer.Log().find("AUTH"), std::string::npos);
  // Towards localhost it is sent.
  reply = sendMail(ctx, addr, smtp::PlainAuth("", "u", "p", "localhost"), "s@example.org",
                   "r@remote.example", kMsg, "localhost", true);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_NE(peer.Log().find("AUTH PLAIN AHUAcA==\r\n"), std::string::npos) << peer.Log();
  // A server without AUTH.
  testsupport::SmtpPeer noAuth("{}");
  reply = sendMail(ctx, noAuth.Address(), smtp::PlainAuth("", "u", "p", "localhost"),
                   "s@example.org", "r@remote.example", kMsg, "localhost", true);
  ASSERT_FALSE(reply);
  EXPECT_EQ(trace::UnTrace(reply.error()).Text(), "smtp: server doesn't support AUTH");
}

TEST_F(RemoteDelivery, DeadlinesAndTheEndOfTheTransaction) {
  {
    // TimeoutSec 0 is written back as 120.
    testsupport::SmtpPeer peer("{}");
    S->Queue.SendMessages.TimeoutSec.Set(0);
    ASSERT_TRUE(sendMail(ctx, peer.Address(), nullptr, "s@example.org", "r@remote.example", kMsg,
                         "peer", false));
    EXPECT_EQ(S->Queue.SendMessages.TimeoutSec.Get(), 120);
  }
  {
    // A peer that stalls after the data: the connection's deadline ends it.
    testsupport::SmtpPeer peer(R"({"data": "-"})");
    S->Queue.SendMessages.TimeoutSec.Set(1);
    auto reply = sendMail(ctx, peer.Address(), nullptr, "s@example.org", "r@remote.example", kMsg,
                          "peer", false);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(trace::Is(reply.error(), smtp::ErrTimeout)) << reply.error().Text();
    EXPECT_EQ(CodeOf(reply.error()), 0);
  }
  {
    // The run's deadline is "deadline exceeded" for the run.
    testsupport::SmtpPeer peer(R"({"data": "-"})");
    S->Queue.SendMessages.TimeoutSec.Set(120);
    auto [dctx, cancel] = common::WithTimeout(ctx, std::chrono::milliseconds(500));
    types::SmartHost sh;
    sh.Host = "127.0.0.1";
    sh.Port = std::stoi(peer.Address().substr(peer.Address().rfind(':') + 1));
    auto item = Item(kMsg);
    auto err = smtpSendMsg(dctx, item, sh, remoteFail);
    cancel();
    ASSERT_TRUE(err);
    EXPECT_TRUE(trace::Is(err, common::errors::ErrDeadlineExceeded)) << err.Text();
    EXPECT_EQ(trace::UnTrace(err).Text(), "deadline exceeded");
  }
  {
    // The run's deadline met in an MX lookup that gets no answer.
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
    common::util::mailnet::SetDNSResolver(
        {{"127.0.0.1:" + std::to_string(ntohs(a.sin_port))}, 1, 1});
    auto [dctx, cancel] = common::WithTimeout(ctx, std::chrono::milliseconds(300));
    auto item = Item(kMsg, "r@silent.example");
    auto err = smtpSendMsg(dctx, item, std::nullopt, remoteFail);
    cancel();
    common::util::mailnet::SetDNSResolver({});
    close(udp);
    ASSERT_TRUE(err);
    EXPECT_EQ(trace::UnTrace(err).Text(), "deadline exceeded") << err.Text();
  }
  {
    // A QUIT that fails after the server took the message: delivered.
    testsupport::SmtpPeer peer(R"({"QUIT": "-"})");
    auto reply = sendMail(ctx, peer.Address(), nullptr, "s@example.org", "r@remote.example", kMsg,
                          "peer", false);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_NE(peer.Log().find("DATA:"), std::string::npos);
  }
}

// Rows of the queue delivered by the queue run over a smart host: removed
// when delivered, removed with the notice after a 5xx, retried after a 4xx.
TEST_F(RemoteDelivery, TheQueueRunDeliversRemoteRows) {
  PostfixOptions o;
  o.recipientAccess = {{"busy@remote.example", "450 4.2.0 busy"},
                       {"gone@remote.example", "550 5.1.1 gone"}};
  auto p = StartPostfix(o);
  opts.Remote = [this](const Context& c, types::DeliveryItem& item,
                       const std::optional<types::SmartHost>& sh) {
    return smtpSendMsg(c, item, sh, remoteFail);
  };
  types::MessageMeta meta;
  meta.SmartHost = "127.0.0.1:" + std::to_string(port);
  std::string mid =
      Queue("From: s@example.org\r\nSubject: run\r\n\r\nbody\r\n", "s@example.org",
            {"r@remote.example", "busy@remote.example", "gone@remote.example"}, false, meta);
  ASSERT_FALSE(ProcessQueue(ctx, opts));
  auto got = p->WaitMessages(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("Message-ID: <" + mid + ">"), std::string::npos) << got[0];
  EXPECT_EQ(q.Text(ctx, "select rcpt_email || ' ' || retry_count from smtp_queue"),
            "busy@remote.example 1");
  ASSERT_EQ(failNotices.size(), 1u);
  EXPECT_TRUE(failNotices[0].starts_with(mid + " s@example.org gone@remote.example | "))
      << failNotices[0];
}

}  // namespace
}  // namespace orvo::engines::mail::queue
