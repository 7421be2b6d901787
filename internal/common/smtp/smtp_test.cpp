// The client against a scripted SMTP peer (Python): replies chosen per test,
// every line the client sent recorded, STARTTLS through Python's ssl module
// with a certificate made by openssl for the test.
#include "internal/common/smtp/smtp.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/common/trace/trace.h"
#include "tests/testsupport/smtp_peer.h"

namespace orvo::common::smtp {
namespace {

namespace trace = common::trace;
using testsupport::SmtpPeer;

Context Ctx() { return Context::Background(); }

// Thirty seconds apply to connecting, then two minutes to the whole session, so a peer that falls
// silent fails the test and does not hang it. The name is what PLAIN later compares with its host.
orvo::Result<std::unique_ptr<Client>> Connect(const SmtpPeer& p, const std::string& name = "peer") {
  auto conn = Conn::Dial(Ctx(), p.Address(), std::chrono::seconds(30));
  if (!conn) return trace::Failure(conn);
  (*conn)->SetDeadline(Clock::now() + std::chrono::minutes(2));
  return Client::NewClient(std::move(*conn), name);
}

// Gives 0 both for success and for a failure that is no reply, so a test that expects 0 must check
// separately which of them it has.
int CodeOf(const orvo::Error& err) {
  auto* r = trace::As<ReplyError>(err);
  return r ? r->Code : 0;
}

TEST(SmtpClient, ExtensionsAndTheHeloFallBack) {
  {
    // In the raw string "\n" stays as two characters; it is the JSON escape that makes this one
    // reply of four lines.
    SmtpPeer p(R"({"EHLO": "250-peer hello\n250-AUTH PLAIN LOGIN\n250-SIZE 1000\n250 8BITMIME"})");
    auto c = Connect(p);
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_FALSE((*c)->Hello("me.example"));
    // Asked in lower case on purpose: the lookup raises the name to upper case.
    EXPECT_EQ((*c)->Extension("size"), std::make_pair(true, std::string("1000")));
    EXPECT_EQ((*c)->Extension("AUTH"), std::make_pair(true, std::string("PLAIN LOGIN")));
    EXPECT_FALSE((*c)->Extension("STARTTLS").first);
    EXPECT_EQ(trace::UnTrace((*c)->Hello("again")).Text(),
              "smtp: Hello called after other methods");
    ASSERT_FALSE((*c)->Mail("a@example.org"));
    ASSERT_FALSE((*c)->Quit());
    // The whole log is compared, so it also proves that EHLO went out once and that the refused
    // second Hello wrote nothing.
    EXPECT_EQ(p.Log(), "EHLO me.example\r\nMAIL FROM:<a@example.org> BODY=8BITMIME\r\nQUIT\r\n");
  }
  {
    // A refused EHLO must lead to HELO, after which no extension is known and MAIL carries no
    // parameters.
    SmtpPeer p(R"({"EHLO": "502 5.5.2 what?"})");
    auto c = Connect(p);
    ASSERT_TRUE(c);
    ASSERT_FALSE((*c)->Hello("me.example"));
    EXPECT_FALSE((*c)->Extension("8BITMIME").first);
    EXPECT_FALSE((*c)->Extension("SIZE").first);
    ASSERT_FALSE((*c)->Mail("a@example.org"));
    EXPECT_EQ(p.Log(), "EHLO me.example\r\nHELO me.example\r\nMAIL FROM:<a@example.org>\r\n");
  }
  {
    // Both refused: every later command returns the greeting's failure.
    SmtpPeer p(R"({"EHLO": "502 no", "HELO": "554 go away"})");
    auto c = Connect(p);
    // The client is still created, because only the greeting is read at this point; EHLO waits for
    // the first command.
    ASSERT_TRUE(c);
    auto err = (*c)->Mail("a@example.org");
    EXPECT_EQ(CodeOf(err), 554);
    // The second call returns the remembered 554 rather than a new answer.
    EXPECT_EQ(CodeOf((*c)->Mail("a@example.org")), 554);
  }
  {
    // With both extensions offered, BODY comes before SMTPUTF8 whatever the order of the server's
    // list.
    SmtpPeer p(R"({"EHLO": "250-peer\n250-SMTPUTF8\n250 8BITMIME"})");
    auto c = Connect(p);
    ASSERT_TRUE(c);
    ASSERT_FALSE((*c)->Mail("я@пример.рф"));
    EXPECT_NE(p.Log().find("MAIL FROM:<я@пример.рф> BODY=8BITMIME SMTPUTF8\r\n"),
              std::string::npos);
  }
}

TEST(SmtpClient, RepliesAndRefusedArguments) {
  {
    SmtpPeer p(R"({"greeting": "554 5.7.1 no service"})");
    // Dialled by hand because the failure expected here is that of NewClient, while the connection
    // itself must succeed.
    auto conn = Conn::Dial(Ctx(), p.Address(), std::chrono::seconds(30));
    ASSERT_TRUE(conn);
    auto c = Client::NewClient(std::move(*conn), "peer");
    ASSERT_FALSE(c);
    EXPECT_EQ(CodeOf(c.error()), 554);
    EXPECT_EQ(trace::UnTrace(c.error()).Text(), "554 5.7.1 no service");
  }
  // The accepted cases cover 250, 251 and 252, which pins the two-digit match used for RCPT; 450
  // and 550 must come back with their exact code.
  struct Case {
    const char* reply;
    int code;  // 0: accepted
  } rcpts[] = {{"250 ok", 0},
               {"251 will forward", 0},
               {"252 cannot verify", 0},
               {"450 4.2.0 busy", 450},
               {"550 5.1.1 no such user", 550}};
  for (const auto& r : rcpts) {
    SCOPED_TRACE(r.reply);
    // Builds a script such as {"RCPT": "250 ok"}, with a new peer for each case so that no session
    // state carries over.
    SmtpPeer p(std::string(R"({"RCPT": ")") + r.reply + "\"}");
    auto c = Connect(p);
    ASSERT_TRUE(c);
    ASSERT_FALSE((*c)->Mail("a@example.org"));
    auto err = (*c)->Rcpt("b@remote.example");
    EXPECT_EQ(CodeOf(err), r.code) << err.Text();
  }
  {
    // A multi-line refusal keeps every line.
    SmtpPeer p(R"({"MAIL": "550-5.7.1 first\n550 5.7.1 second"})");
    auto c = Connect(p);
    ASSERT_TRUE(c);
    auto err = (*c)->Mail("a@example.org");
    auto* r = trace::As<ReplyError>(err);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Msg, "5.7.1 first\n5.7.1 second");
  }
  {
    // A line that is no reply is a failure of another kind.
    SmtpPeer p(R"({"MAIL": "hello there"})");
    auto c = Connect(p);
    ASSERT_TRUE(c);
    auto err = (*c)->Mail("a@example.org");
    // Checked on its own, since CodeOf alone could not tell this failure from success.
    ASSERT_TRUE(err);
    EXPECT_EQ(CodeOf(err), 0);
  }
  {
    SmtpPeer p("{}");
    auto c = Connect(p);
    ASSERT_TRUE(c);
    // The greeting is done beforehand, so the log compared at the end must hold this one line and
    // nothing from the refused calls.
    ASSERT_FALSE((*c)->Hello("me"));
    // One value has a full CRLF and the other a bare LF, as either could end a command line.
    for (const char* bad : {"a@b\r\nRSET", "a@b\nX"}) {
      EXPECT_EQ(trace::UnTrace((*c)->Mail(bad)).Text(), "smtp: A line must not contain CR or LF");
      EXPECT_EQ(trace::UnTrace((*c)->Rcpt(bad)).Text(), "smtp: A line must not contain CR or LF");
    }
    // The name is refused for its line end even though the greeting is over.
    EXPECT_TRUE((*c)->Hello("x\r\n"));
    EXPECT_EQ(p.Log(), "EHLO me\r\n");
  }
}

TEST(SmtpClient, DataIsDotStuffedWithCRLFLineEnds) {
  // Each case pairs the caller's bytes with what must reach the peer before the final "." line.
  // For "a\r\n.b" the dot is doubled and the missing line end added, giving "a\r\n..b\r\n".
  struct Case {
    const char* name;
    std::string in, sent;
  } cases[] = {
      {"dot lines", "a\r\n.\r\n..b\r\n.c\r\n", "a\r\n..\r\n...b\r\n..c\r\n"},
      {"bare line feeds", "a\nb\n.\n", "a\r\nb\r\n..\r\n"},
      {"no last line end", "a\r\n.b", "a\r\n..b\r\n"},
      {"a dot first", ".", "..\r\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "data" entry is the reply that follows the end of the message, not the answer to the
    // DATA command.
    SmtpPeer p(R"({"data": "250 2.0.0 Ok: queued as ABC"})");
    auto cl = Connect(p);
    ASSERT_TRUE(cl);
    ASSERT_FALSE((*cl)->Mail("a@example.org"));
    ASSERT_FALSE((*cl)->Rcpt("b@remote.example"));
    auto w = (*cl)->Data();
    ASSERT_TRUE(w);
    // Written in pieces that split the line ends.
    for (std::size_t i = 0; i < c.in.size(); i += 2)
      ASSERT_FALSE((*w)->Write(std::string_view(c.in).substr(i, 2)));
    auto reply = (*w)->Close();
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(*reply, "2.0.0 Ok: queued as ABC");
    ASSERT_FALSE((*cl)->Quit());
    auto log = p.Log();
    // The peer's log sets the received data between "DATA:" and "END", so a lost or an extra line
    // end shows up as a mismatch.
    EXPECT_NE(log.find("DATA:" + c.sent + "END\n"), std::string::npos) << log;
  }
  {
    SmtpPeer p(R"({"data": "554 5.7.1 refused"})");
    auto cl = Connect(p);
    ASSERT_TRUE(cl);
    ASSERT_FALSE((*cl)->Mail("a@example.org"));
    ASSERT_FALSE((*cl)->Rcpt("b@remote.example"));
    auto w = (*cl)->Data();
    ASSERT_TRUE(w);
    ASSERT_FALSE((*w)->Write("x\r\n"));
    // Writing succeeds because the server judges the message only after its end; the refusal can
    // appear nowhere but in Close.
    auto reply = (*w)->Close();
    ASSERT_FALSE(reply);
    EXPECT_EQ(CodeOf(reply.error()), 554);
  }
}

TEST(SmtpClient, StartTLSAndPlainAuthentication) {
  // One peer serves all the connections of this test and its log keeps growing, which is why the
  // later checks search it and do not compare it whole.
  SmtpPeer p(R"({"EHLO": "250-peer\n250-STARTTLS\n250 AUTH PLAIN", "AUTH": "235 2.7.0 ok"})");
  {
    // PLAIN refuses to send the password in plain text, and to another name.
    auto c = Connect(p, "peer.test");
    ASSERT_TRUE(c);
    auto plain = PlainAuth("", "user", "secret", "peer.test");
    // The host name matches here, so the missing encryption is the only possible ground for the
    // refusal.
    EXPECT_EQ(trace::UnTrace((*c)->Auth(*plain)).Text(), "unencrypted connection");
  }
  {
    // This name counts as local and passes the encryption check, which lets the comparison with
    // "peer.test" be reached.
    auto c = Connect(p, "127.0.0.1");
    ASSERT_TRUE(c);
    auto other = PlainAuth("", "user", "secret", "peer.test");
    EXPECT_EQ(trace::UnTrace((*c)->Auth(*other)).Text(), "wrong host name");
  }
  // Both refusals must come before any AUTH line is written, as that line would carry the
  // password.
  EXPECT_EQ(p.Log().find("AUTH"), std::string::npos) << p.Log();

  auto c = Connect(p, "peer.test");
  ASSERT_TRUE(c);
  // Also sends the first EHLO, under the default name "localhost".
  ASSERT_TRUE((*c)->Extension("STARTTLS").first);
  TLSConfig cfg;
  cfg.MinVersion = TLS1_2_VERSION;
  // Only the name sent in the handshake; with Verify off it is not compared with the certificate.
  cfg.ServerName = "me.example";
  ASSERT_FALSE((*c)->StartTLS(cfg));
  EXPECT_TRUE((*c)->IsTLS());
  auto plain = PlainAuth("", "user", "secret", "peer.test");
  ASSERT_FALSE((*c)->Auth(*plain));
  ASSERT_FALSE((*c)->Mail("a@example.org"));
  ASSERT_FALSE((*c)->Quit());
  auto log = p.Log();
  // "\0user\0secret" in base64.
  EXPECT_NE(log.find("STARTTLS\r\nTLS TLSv1.3\nEHLO localhost\r\nAUTH PLAIN AHVzZXIAc2VjcmV0\r\n"),
            std::string::npos)
      << log;

  // With the certificate checked, a certificate the system's roots do not
  // know is refused.
  auto v = Connect(p, "peer.test");
  ASSERT_TRUE(v);
  // The other settings stay as they were for the handshake that succeeded, so the certificate
  // check makes the difference.
  cfg.Verify = true;
  cfg.VerifyHost = "peer.test";
  auto err = (*v)->StartTLS(cfg);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("tls: failed to verify certificate"), std::string::npos) << err.Text();
}

TEST(SmtpClient, TheDeadlineAndTheContextEndTheWait) {
  SmtpPeer p(R"({"DATA": "354 go", "data": "250 never"})");
  // Both blocks use this context, so the one that cancels it has to come last; after that no
  // connection could be opened under it.
  auto [ctx, cancel] = WithCancel(Ctx());
  {
    // The greeting comes; then nothing answers a command that the peer
    // never reads as a line of its own.
    auto conn = Conn::Dial(ctx, p.Address(), std::chrono::seconds(30));
    ASSERT_TRUE(conn);
    (*conn)->SetDeadline(Clock::now() + std::chrono::milliseconds(300));
    // The greeting has to arrive within the 300 ms as well, since the deadline is already set.
    auto c = Client::NewClient(std::move(*conn), "peer");
    ASSERT_TRUE(c);
    ASSERT_FALSE((*c)->Connection().Write("NOOP"));  // no line end: no reply
    char buf[16];
    auto got = (*c)->Connection().Read(buf, sizeof buf);
    ASSERT_FALSE(got);
    // Tells a passed deadline from a closed connection, which Read would report as 0 bytes without
    // an error.
    EXPECT_TRUE(trace::Is(got.error(), ErrTimeout)) << got.error().Text();
  }
  {
    auto conn = Conn::Dial(ctx, p.Address(), std::chrono::seconds(30));
    ASSERT_TRUE(conn);
    auto c = Client::NewClient(std::move(*conn), "peer");
    ASSERT_TRUE(c);
    ASSERT_FALSE((*c)->Connection().Write("NOOP"));
    // The order of cancelling and reading is left open. If the cancel comes first, the socket is
    // already shut down and the read finds the context ended, so both orders give the same error.
    std::thread t([&] {
      // Ends the read below, which has no deadline of its own.
      std::this_thread::yield();
      cancel();
    });
    char buf[16];
    auto got = (*c)->Connection().Read(buf, sizeof buf);
    // Joined before the assertions, because a failing ASSERT returns from the test and destroying
    // a thread that is still joinable ends the process.
    t.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(trace::Is(got.error(), ErrCanceled)) << got.error().Text();
  }
  // Relies on nothing listening on port 1 of the local machine.
  auto refused = Conn::Dial(Ctx(), "127.0.0.1:1", std::chrono::seconds(30));
  ASSERT_FALSE(refused);
  // The full text is compared to pin the system's message with its first letter in lower case.
  EXPECT_EQ(trace::UnTrace(refused.error()).Text(),
            "dial tcp 127.0.0.1:1: connect: connection refused");
}

}  // namespace
}  // namespace orvo::common::smtp
