// Mail acceptance end to end: the SMTP engine on real sockets with the real
// settings database and queue of the test run, and the sender checks against
// a private nsd. The program runs inside the network namespace of
// tests/netns/run.sh, where the resolver asks 127.0.0.1 and clients can come
// from 127.0.0.2 and from 192.0.2.2 (an address the SPF library does not take
// for loopback). The user directory and the storage are small in-process
// stand-ins.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "internal/engines/mail/extensions/cidr_access/test_stand_ins.h"
#include "internal/engines/mail/extensions/greylist/greylist.h"
#include "internal/engines/mail/extensions/milter/test_milter.h"
#include "internal/engines/mail/smtp/checker/checker.h"
#include "internal/engines/mail/smtp/smtpacl/smtpacl.h"
#include "internal/engines/mail/smtp/test_support.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"
#include "internal/plugins/smtpqueue/pgsql/test_support.h"
#include "tests/testsupport/dns.h"

namespace orvo::engines::mail::smtp {
namespace {

namespace sdb = plugins::settingsdb;
namespace cidr = extensions::cidr_access;
namespace qtest = plugins::smtpqueue::pgsql::testing;
using settings_v2::S;
using Items = std::vector<std::string>;
using common::Context;
namespace gq = common::dbi::gq;

const std::vector<std::string> kRbl = {
    "zen.spamhaus.org", "bl.spamcop.net",         "b.barracudacentral.org", "dnsbl.sorbs.net",
    "psbl.surriel.com", "dnsbl-1.uceprotect.net", "bl.mailspike.net"};

// The zones: SPF records of the sender domains below "test", and the seven
// block lists, all naming 127.0.0.2 and the first two also 192.0.2.2.
std::map<std::string, std::string> Zones() {
  std::map<std::string, std::string> z;
  z["test"] =
      "pass TXT \"v=spf1 ip4:192.0.2.2 -all\"\n"
      "fail TXT \"v=spf1 ip4:198.51.100.1 -all\"\n"
      "soft TXT \"v=spf1 ip4:198.51.100.1 ~all\"\n"
      "neutral TXT \"v=spf1 ip4:198.51.100.1\"\n"
      "qall TXT \"v=spf1 ip4:198.51.100.1 ?all\"\n"
      "deny TXT \"v=spf1 -all\"\n"
      "none A 198.51.100.1\n"
      "xn--e1afmkfd TXT \"v=spf1 ip4:192.0.2.2 -all\"\n";
  for (size_t i = 0; i < kRbl.size(); ++i) {
    std::string r = "2.0.0.127 A 127.0.0.2\n2.0.0.127 TXT \"listed by " + kRbl[i] + "\"\n";
    if (i < 2) r += "2.2.0.192 A 127.0.0.2\n2.2.0.192 TXT \"seen at " + kRbl[i] + "\"\n";
    z[kRbl[i]] = r;
  }
  return z;
}

// The directory: every address with a password is a mailbox; aliases expand
// as the map says.
class Directory : public cidr::testing::Directory {
 public:
  using cidr::testing::Directory::Directory;
  orvo::Result<std::string> NormalEmail(const Context&, const std::string&,
                                        const std::string& email) override {
    if (!passwords.contains(email)) return Fail(orvo::NewError("no user with this email"));
    return email;
  }
  orvo::Result<Items> ExpandAlias(const Context&, const std::string&,
                                  const std::string& alias) override {
    auto it = aliases.find(alias);
    return it == aliases.end() ? Items{} : it->second;
  }
  std::map<std::string, Items> aliases;
};

// The stand-in storage with the domain's outgoing rules and the daily
// counters.
class RulesStorage : public cidr::testing::Storage,
                     public plugins::mailstorage::Rules,
                     public plugins::mailstorage::Counters {
 public:
  using cidr::testing::Storage::Storage;
  orvo::Result<std::vector<types::RuleStruct>> GetParsedGlobalRules(const Context&,
                                                                   const std::string&) override {
    return std::vector<types::RuleStruct>{};
  }
  orvo::Error SaveGlobalRules(const Context&, const std::string&,
                              const std::vector<types::RuleStruct>&) override {
    return orvo::NewError("not used");
  }
  orvo::Result<std::vector<types::RuleStruct>> GetParsedOutgoingGlobalRules(
      const Context&, const std::string&) override {
    return rules;
  }
  orvo::Error SaveOutgoingGlobalRules(const Context&, const std::string&,
                                      const std::vector<types::RuleStruct>&) override {
    return orvo::NewError("not used");
  }
  orvo::Error PrepareInbox(const Context&, const std::string&, const std::string& email) override {
    prepared.push_back(email);
    return {};
  }
  orvo::Error IncDailySentMsgCount(const Context&, const std::string&, const std::string& email,
                                   std::int64_t internal, std::int64_t external) override {
    counted.push_back(fmt::format("{} {} {}", email, internal, external));
    return {};
  }
  orvo::Result<std::int64_t> GetInternalDailySentMsgCount(const Context&, const std::string&,
                                                          const std::string&) override {
    return 0;
  }
  orvo::Result<std::int64_t> GetExternalDailySentMsgCount(const Context&, const std::string&,
                                                          const std::string&) override {
    return 0;
  }
  orvo::Error ResetDailySentMsgCount(const Context&, const std::string&) override { return {}; }
  std::vector<types::RuleStruct> rules;
  std::vector<std::string> counted, prepared;
};

class Acceptance : public testing::EngineTest {
 protected:
  void SetUp() override {
    settings_v2::Init();
    settings_v2::LoadDefaultSettings(dir.path().string());
    SetUpEngine();
    S->Auth.NeedTLS.Set(false);
    db = sdb::pgsql::testing::OpenFresh(ctx);
    sdb::Settings.store(db.plugin);
    standIns = std::make_unique<cidr::testing::StandIns>(Items{"example.org"});
    ASSERT_FALSE(plugins::pool::Pool.load()->Set("testDirectory", plugins::base::TypeUserDB,
                                                 directory));
    ASSERT_FALSE(plugins::pool::Pool.load()->Set("testStorage", plugins::base::TypeMailStorage,
                                                 storage));
    directory->passwords = {{"joe@example.org", "secret"}, {"ann@example.org", "secret"}};
    directory->aliases = {{"team@example.org", {"joe@example.org", "ann@example.org"}}};
    queue = qtest::OpenFresh(ctx);
    ASSERT_TRUE(queue.plugin);
    plugins::smtpqueue::Queue.store(queue.plugin);
    dns = std::make_unique<testsupport::Nsd>(Zones());
    ASSERT_TRUE(dns->Ready()) << dns->Log();
    extensions::greylist::ForgetCleanTime();
    Start();
  }
  void TearDown() override {
    TearDownEngine();
    extensions::greylist::WaitCleaner();
    if (queue.plugin) std::ignore = queue.plugin->Close(ctx);
    standIns.reset();
    sdb::Settings.store(nullptr);
  }
  // Only the check named stays on.
  void Only(std::string_view check) {
    S->SMTP.Access.BlackWhiteLists.Set(check == "lists" || check == "dnsbl");
    S->SMTP.SPF.BlockSpfFailedSenders.Set(check == "spf");
    S->SMTP.GreyList.Enable.Set(check == "greylist");
    S->SMTP.DNSBL.Enable.Set(check == "dnsbl");
  }
  // The reply to DATA (or to the end of the text when DATA was taken) of
  // one transaction from the source address.
  std::string Send(const std::string& source, const std::string& from,
                   const std::vector<std::string>& to, const std::string& body = "Subject: x\r\n\r\nhi\r\n") {
    std::string rcpts = "[";
    for (const auto& t : to) rcpts += "'" + t + "',";
    rcpts += "]";
    auto got = Run("SOURCE = '" + source + "'\nFROM = '" + from + "'\nTO = " + rcpts +
               "\nBODY = " + PyBytes(body) + "\n" + R"PY(
r = Raw(PLAIN, source=SOURCE)
r.line()
r.cmd("EHLO client.example")
r.cmd("MAIL FROM:<%s>" % FROM)
for t in TO:
    r.cmd("RCPT TO:<%s>" % t)
a = r.cmd("DATA")
if a.startswith("354"):
    r.send(BODY + b".\r\n")
    a = r.reply()
out(a)
)PY");
    if (!got.empty() && got.back() == '\n') got.pop_back();
    return got;
  }
  static std::string PyBytes(const std::string& b) {
    std::string s = "bytes([";
    for (unsigned char c : b) s += std::to_string(c) + ",";
    return s + "])";
  }
  int64_t Rows() { return queue.Int(ctx, "select count(1) from smtp_queue"); }
  // The stored copies, by recipient.
  std::map<std::string, std::string> Stored() {
    std::map<std::string, std::string> out;
    auto rows = common::dbi::pgpool::Slice<std::string>(*queue.db).Query(
        ctx, gq::Raw("select q.rcpt_email || ' ' || encode(q.header || "
                     "p.data, 'hex') from smtp_queue q join queue_payload p "
                     "on p.id = q.payload_id"));
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const auto& r : *rows) {
      auto sp = r.find(' ');
      std::string bytes;
      for (size_t i = sp + 1; i + 1 < r.size(); i += 2)
        bytes += static_cast<char>(std::stoi(r.substr(i, 2), nullptr, 16));
      out[r.substr(0, sp)] = bytes;
    }
    return out;
  }
  // What a stored copy holds after its Received field.
  static std::string AfterReceived(const std::string& data) {
    if (!data.starts_with("Received: ")) return "<no Received field>";
    size_t end = data.find("\r\n");
    while (end != std::string::npos && end + 2 < data.size() &&
           (data[end + 2] == '\t' || data[end + 2] == ' '))
      end = data.find("\r\n", end + 2);
    return end == std::string::npos ? "" : data.substr(end + 2);
  }
  static bool Queued(const std::string& reply) {
    static const std::regex re("250 Mail queued with id: [0-9a-f]{32}@mx\\.example\\.org");
    return std::regex_match(reply, re);
  }

  sdb::pgsql::testing::Opened db;
  std::unique_ptr<cidr::testing::StandIns> standIns;
  std::shared_ptr<Directory> directory = std::make_shared<Directory>("testDirectory");
  std::shared_ptr<RulesStorage> storage = std::make_shared<RulesStorage>("testStorage");
  qtest::Fresh queue;
  std::unique_ptr<testsupport::Nsd> dns;
};

// Pipelined commands, dot-stuffed lines and two messages in one connection;
// every stored copy is its Received field and then the text as sent, dots
// unstuffed.
TEST_F(Acceptance, StoresTheTextByteForByte) {
  const std::string text =
      "From: Ann <ann@remote.example>\r\nSubject: two dots\r\n\r\n..leading dot\r\n.\t.\r\n"
      "plain line\r\n\r\n";
  const std::string wire =
      "From: Ann <ann@remote.example>\r\nSubject: two dots\r\n\r\n...leading dot\r\n..\t.\r\n"
      "plain line\r\n\r\n";
  std::string got = Run("WIRE = " + PyBytes(wire) + "\n" + R"PY(
r = Raw(PLAIN)
r.line()
r.cmd("EHLO client.example")
r.send("MAIL FROM:<ann@remote.example>\r\nRCPT TO:<joe@example.org>\r\nRCPT TO:<team@example.org>\r\nDATA\r\n")
out(r.reply(), r.reply(), r.reply(), r.reply())
r.send(WIRE + b".\r\n")
out(r.reply())
out(r.cmd("MAIL FROM:<bob@remote.example>"))
out(r.cmd("RCPT TO:<someone@remote.example>"))
out(r.cmd("DATA"))
r.send(WIRE + b".\r\n")
out(r.reply())
out(r.cmd("QUIT"))
)PY");
  std::istringstream lines(got);
  std::string l;
  std::vector<std::string> replies;
  while (std::getline(lines, l)) replies.push_back(l);
  ASSERT_EQ(replies.size(), 7u) << got;
  EXPECT_EQ(replies[0], "250 OK 250 OK 250 OK 354 Enter mail, end with \".\" on a line by itself");
  EXPECT_TRUE(Queued(replies[1])) << replies[1];
  // The next transaction needs no new greeting.
  EXPECT_EQ(replies[2], "250 OK");
  EXPECT_EQ(replies[3], "250 OK");
  EXPECT_EQ(replies[4], "354 Enter mail, end with \".\" on a line by itself");
  EXPECT_TRUE(Queued(replies[5])) << replies[5];
  EXPECT_NE(replies[1], replies[5]);
  EXPECT_EQ(replies[6], "221 Goodbye");
  auto stored = Stored();
  // joe, and the alias's two mailboxes (joe once); then someone.
  ASSERT_EQ(stored.size(), 3u);
  for (const auto& [rcpt, data] : stored) {
    EXPECT_EQ(AfterReceived(data), text) << rcpt;
    EXPECT_TRUE(data.starts_with("Received: from [127.0.0.1] (helo=client.example)")) << data;
  }
  EXPECT_TRUE(stored.contains("ann@example.org"));
  EXPECT_TRUE(stored.contains("someone@remote.example"));
  EXPECT_NE(stored["someone@remote.example"].find("(envelope-from <bob@remote.example>)"),
            std::string::npos);
}

// The Received field's protocol word tells TLS (S) and a logged-in client
// (A) apart.
TEST_F(Acceptance, ReceivedNamesTLSAndLogin) {
  Only("none");
  std::string got = Run(R"PY(
for starttls, auth in ((False, False), (True, False), (False, True), (True, True)):
    r = Raw(PLAIN, source="127.0.0.2")
    r.line()
    r.cmd("EHLO client.example")
    if starttls:
        r.cmd("STARTTLS")
        r.starttls()
        r.cmd("EHLO client.example")
    if auth:
        r.cmd("AUTH PLAIN " + plain("joe@example.org", "secret"))
    # A client that logged in relays; one that did not sends to a mailbox.
    r.cmd("MAIL FROM:<%s>" % ("joe@example.org" if auth else "a@remote.example"))
    r.cmd("RCPT TO:<%s>" % ("r%d@remote.example" % starttls if auth else
                             ("ann@example.org" if starttls else "joe@example.org")))
    r.cmd("DATA")
    r.send(b"Subject: x\r\n\r\nhi\r\n.\r\n")
    out(r.reply())
    r.cmd("QUIT")
)PY");
  auto stored = Stored();
  struct Case {
    std::string rcpt, with;
  } cases[] = {{"joe@example.org", "ESMTP"},
               {"ann@example.org", "ESMTPS"},
               {"r0@remote.example", "ESMTPA"},
               {"r1@remote.example", "ESMTPSA"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rcpt);
    ASSERT_TRUE(stored.contains(c.rcpt)) << got;
    EXPECT_NE(stored[c.rcpt].find("(Orvo mail server) with " + c.with + "\r\n"), std::string::npos)
        << stored[c.rcpt];
  }
}

// The limit counts the text as stored (CRLF line ends, dot-stuffing
// removed): exactly the limit is taken, one byte more is refused; a line of
// 4096 bytes and a connection dropped mid-text leave nothing queued.
TEST_F(Acceptance, SizeAndLineLimits) {
  S->Srv.MsgSizeLimit.Set(1);
  // 1,048,576 bytes as stored: a Subject field, the empty line and 16383
  // lines beginning with a dot that the client doubles; EXTRA more bytes on
  // the last line.
  auto sized = [&](int extra) {
    return Run("EXTRA = " + std::to_string(extra) + "\n" + R"PY(
line = b"." + b"a" * 61 + b"\r\n"
head = b"Subject: size\r\n\r\n"
text = head + line * 16382 + b"." + b"a" * (61 + 47 + EXTRA) + b"\r\n"
assert len(text) == 1048576 + EXTRA
wire = b"".join((b"." if l.startswith(b".") else b"") + l + b"\r\n" for l in text.split(b"\r\n")[:-1])
r = Raw(PLAIN)
r.line()
r.cmd("EHLO client.example")
r.cmd("MAIL FROM:<a@remote.example>")
r.cmd("RCPT TO:<joe@example.org>")
r.cmd("DATA")
r.send(wire + b".\r\n")
out(r.reply())
)PY");
  };
  auto exact = sized(0);
  EXPECT_TRUE(Queued(exact.substr(0, exact.find('\n')))) << exact;
  EXPECT_EQ(Rows(), 1);
  std::string text = "Subject: size\r\n\r\n";
  for (int i = 0; i < 16382; ++i) text += "." + std::string(61, 'a') + "\r\n";
  text += "." + std::string(108, 'a') + "\r\n";
  ASSERT_EQ(text.size(), 1048576u);
  EXPECT_EQ(AfterReceived(Stored()["joe@example.org"]), text);
  // One byte over: the rest of the text is read and dropped, and the
  // client reads the refusal as the answer to its text.
  EXPECT_EQ(sized(1), "552 Message size limit exceeded.\n");
  EXPECT_EQ(session::TextHeld(), 0);
  EXPECT_EQ(Send("127.0.0.1", "a@remote.example", {"joe@example.org"},
                 "Subject: long\r\n\r\n" + std::string(4096, 'x') + "\r\n"),
            "500 line too big");
  S->Srv.MsgSizeLimit.Set(30);
  EXPECT_EQ(Run(R"PY(
r = Raw(PLAIN)
r.line()
r.cmd("EHLO client.example")
r.cmd("MAIL FROM:<a@remote.example>")
r.cmd("RCPT TO:<joe@example.org>")
out(r.cmd("DATA"))
r.send("Subject: cut\r\n\r\nhalf a message\r\n")
r.s.close()
)PY"),
            "354 Enter mail, end with \".\" on a line by itself\n");
  EXPECT_EQ(Rows(), 1);
}

// The sender checks that refuse at DATA, and the sequence check that
// leaves the session open.
TEST_F(Acceptance, RefusalsAtData) {
  Only("lists");
  EXPECT_EQ(Run(R"PY(
r = Raw(PLAIN, source="127.0.0.2")
r.line()
r.cmd("EHLO client.example")
out(r.cmd("DATA"))
r.cmd("MAIL FROM:<joe@example.org>")
r.cmd("RCPT TO:<ann@example.org>")
out(r.cmd("DATA"))
out(r.line())
r = Raw(PLAIN, source="127.0.0.2")
r.line()
r.cmd("EHLO client.example")
out(r.cmd("AUTH PLAIN " + plain("joe@example.org", "secret")))
r.cmd("MAIL FROM:<ann@example.org>")
r.cmd("RCPT TO:<ann@example.org>")
out(r.cmd("DATA"))
r = Raw(PLAIN, source="127.0.0.2")
r.line()
r.cmd("EHLO client.example")
r.cmd("MAIL FROM:<>")
r.cmd("RCPT TO:<ann@example.org>")
out(r.cmd("DATA"))
)PY"),
            "503 Bad command sequence\n550 Authentication required\n<closed>\n"
            "235 Authentication successful\n"
            "550 You (joe@example.org) can't send from ann@example.org\n"
            "510 Empty sender address not allowed\n");
  EXPECT_EQ(Rows(), 0);
}

// The SPF verdicts, beside the results of spfquery for the same records
// where it judges alike: a loopback client is judged by the record like any
// other (spfquery lets it pass), and a lookup the DNS server refuses (nsd
// refuses zones it does not serve) is a temporary error, answered with a
// 4xx that names the domain.
TEST_F(Acceptance, SpfTable) {
  Only("spf");
  struct Case {
    std::string source, sender;
    bool allowNoneOrNeutral;
    std::string result;  // of the SPF evaluation
    bool accepted;
  };
  std::vector<Case> cases = {
      {"192.0.2.2", "a@pass.test", false, "pass", true},
      {"192.0.2.2", "a@fail.test", false, "fail", false},
      {"192.0.2.2", "a@soft.test", false, "softfail", false},
      {"192.0.2.2", "a@none.test", false, "none", false},
      {"192.0.2.2", "a@none.test", true, "none", true},
      {"192.0.2.2", "a@neutral.test", false, "neutral", false},
      {"192.0.2.2", "a@neutral.test", true, "neutral", true},
      {"192.0.2.2", "a@qall.test", false, "neutral", false},
      {"192.0.2.2", "a@qall.test", true, "neutral", false},
      {"192.0.2.2", "a@deny.test", false, "fail", false},
      {"127.0.0.2", "a@fail.test", false, "fail", false},
      {"127.0.0.2", "a@deny.test", true, "fail", false},
      {"127.0.0.2", "a@none.test", true, "none", true},
      {"192.0.2.2", "a@unserved.example", false, "temperror", false},
      {"192.0.2.2", "a@unserved.example", true, "temperror", false},
  };
  for (const auto& c : cases) {
    S->SMTP.SPF.AllowSPFNoneOrNeutral.Set(c.allowNoneOrNeutral);
    auto reply = Send(c.source, c.sender, {"joe@example.org"});
    EXPECT_EQ(Queued(reply), c.accepted) << c.source << " " << c.sender << ": " << reply;
    if (!c.accepted) {
      EXPECT_EQ(reply, c.result == "temperror"
                           ? "451 4.7.24 SPF temperror for unserved.example, try again later"
                           : "550 SPF failed")
          << c.sender;
    }
    EXPECT_EQ(checker::EvaluateSPF(c.source, "client.example", c.sender).Result, c.result)
        << c.sender;
    if (c.source == "127.0.0.2" || c.result == "temperror") continue;
    auto q = testsupport::Sh("spfquery -ip " + c.source + " -sender " + c.sender +
                             " -helo client.example");
    // spfquery prints an error block before the result when there is no
    // record.
    std::string out = q.out;
    if (auto e = out.find("EndError\n"); e != std::string::npos) out = out.substr(e + 9);
    EXPECT_EQ(out.substr(0, out.find('\n')), c.result) << c.sender << ": " << q.out;
  }
  // Loopback addresses the session never sees here (127.0.0.1 and ::1 are
  // fully allowed hosts by default) get no pass from SPF either.
  for (const char* ip : {"127.0.0.1", "::1"})
    EXPECT_EQ(checker::EvaluateSPF(ip, "client.example", "a@deny.test").Result, "fail") << ip;
  // A sender domain in Unicode is checked in its IDNA form, and the warning
  // of a failed check names both.
  S->SMTP.SPF.AllowSPFNoneOrNeutral.Set(false);
  EXPECT_TRUE(Queued(Send("192.0.2.2", "a@пример.test", {"joe@example.org"})));
  ::testing::internal::CaptureStdout();
  checker::checker ch{"sid", "192.0.2.9", 0, "client.example", "a", "пример.test"};
  EXPECT_FALSE(ch.SpfPass(ctx, false));
  auto log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("SPF check failed. Host: (192.0.2.9), sender: (a@пример.test "
                     "[a@xn--e1afmkfd.test]), helo: (client.example), result: (fail)"),
            std::string::npos)
      << log;
}

// Sessions check SPF on threads of their own at once, for a while: every
// verdict stays the record's.
TEST_F(Acceptance, SpfFromManyThreadsAtOnce) {
  Only("spf");
  std::atomic<int> wrong{0};
  std::mutex mu;
  std::string first;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      const bool pass = t % 2 == 0;
      for (int i = 0; i < 300; ++i) {
        auto got = checker::EvaluateSPF("192.0.2.2", "client.example",
                                        pass ? "a@pass.test" : "a@fail.test");
        if (got.Result != (pass ? "pass" : "fail")) {
          std::lock_guard lk(mu);
          if (wrong++ == 0) first = fmt::format("thread {} check {}: {}", t, i, got.Result);
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0) << first;
}

// The first attempt of a new pair is refused for now and the connection
// closed; the next passes and moves the pair; another client address starts
// over.
TEST_F(Acceptance, Greylisting) {
  Only("greylist");
  EXPECT_EQ(Run(R"PY(
r = Raw(PLAIN, source="192.0.2.2")
r.line()
r.cmd("EHLO client.example")
r.cmd("MAIL FROM:<a@pass.test>")
r.cmd("RCPT TO:<joe@example.org>")
out(r.cmd("DATA"))
out(r.line())
)PY"),
            "421 Temporary error. Try again later\n<closed>\n");
  EXPECT_TRUE(Queued(Send("192.0.2.2", "a@pass.test", {"joe@example.org"})));
  EXPECT_TRUE(Queued(Send("192.0.2.2", "a@pass.test", {"joe@example.org"})));
  EXPECT_EQ(Send("127.0.0.2", "a@pass.test", {"joe@example.org"}),
            "421 Temporary error. Try again later");
  EXPECT_EQ(Rows(), 2);
  auto items = db.plugin->GetListItems(ctx, "greylist|whitelisted", std::nullopt, std::nullopt,
                                       std::nullopt);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->Items, Items{"192.0.2.2,a@pass.test"});
  // A skipped domain is never greylisted.
  S->SMTP.GreyList.SkipDomains.Set({"pass.test"});
  EXPECT_TRUE(Queued(Send("127.0.0.2", "b@pass.test", {"joe@example.org"})));
}

// White and black lists before the block lists: three block lists refuse
// with their reasons, two are recorded in the stored copy, the white list
// wins over them, and a blacklisted sender or network is refused.
TEST_F(Acceptance, ListsAndBlockLists) {
  Only("dnsbl");
  std::string list;
  for (const auto& z : kRbl)
    list += (list.empty() ? "" : ", ") + ("('list': " + z + ", description: listed by " + z + ")");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Send("127.0.0.2", "a@pass.test", {"joe@example.org"}),
            "550 Your IP listed in DNSBL: [" + list + "]");
  auto log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Sender IP(127.0.0.2) listed in DNSBL: [" + list + "]"), std::string::npos)
      << log;

  EXPECT_TRUE(Queued(Send("192.0.2.2", "a@pass.test", {"joe@example.org"})));
  auto copy = AfterReceived(Stored()["joe@example.org"]);
  EXPECT_TRUE(copy.starts_with("X-Blacklisted-At: zen.spamhaus.org, bl.spamcop.net\r\nSubject: x"))
      << copy;

  ASSERT_FALSE(smtpacl::WhitelistSender(ctx, "*@PASS.test"));
  EXPECT_TRUE(Queued(Send("127.0.0.2", "b@pass.test", {"ann@example.org"})));
  ASSERT_FALSE(smtpacl::BlacklistSender(ctx, "*@pass.test"));
  EXPECT_EQ(Send("127.0.0.2", "b@pass.test", {"ann@example.org"}),
            "521 Server does not accept mail");
  ASSERT_FALSE(smtpacl::BlacklistIP(ctx, "192.0.2.0/24"));
  EXPECT_EQ(Send("192.0.2.2", "c@other.test", {"ann@example.org"}),
            "521 Server does not accept mail");
  ASSERT_FALSE(smtpacl::WhitelistIP(ctx, "192.0.2.2"));
  EXPECT_TRUE(Queued(Send("192.0.2.2", "c@other.test", {"ann@example.org"})));
  EXPECT_EQ(Rows(), 3);
}

// A block list whose server never answers counts as not listed once the
// resolver gives up; the others still count.
TEST_F(Acceptance, ASilentBlockList) {
  Only("dnsbl");
  dns.reset();
  // One server for every zone, silent for the first block list.
  std::string records;
  for (const auto& z : kRbl)
    records += "'2.0.0.127." + z + ".': 'listed by " + z + "', ";
  testsupport::PythonProcess server("RECORDS = {" + records + "}\nSILENT = '" + kRbl[0] +
                                    ".'\n" + R"PY(
import socket
from dnslib import DNSRecord, RR, QTYPE, A, TXT, RCODE
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(4096)
    q = DNSRecord.parse(data)
    name = str(q.q.qname)
    if name.endswith(SILENT):
        continue
    a = q.reply()
    if name in RECORDS:
        if q.q.qtype == QTYPE.A:
            a.add_answer(RR(name, QTYPE.A, rdata=A("127.0.0.2"), ttl=5))
        elif q.q.qtype == QTYPE.TXT:
            a.add_answer(RR(name, QTYPE.TXT, rdata=TXT(RECORDS[name]), ttl=5))
    else:
        a.header.rcode = RCODE.NXDOMAIN
    s.sendto(a.pack(), peer)
)PY");
  ASSERT_EQ(server.ReadLine(), "ready");
  S->SMTP.DNSBL.ListedAtThreshold.Set(7);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Queued(Send("127.0.0.2", "a@pass.test", {"joe@example.org"})));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  auto copy = AfterReceived(Stored()["joe@example.org"]);
  std::string six;
  for (size_t i = 1; i < kRbl.size(); ++i) six += (six.empty() ? "" : ", ") + kRbl[i];
  EXPECT_TRUE(copy.starts_with("X-Blacklisted-At: " + six + "\r\n")) << copy;
}

// The milter at the end of the text: its refusals, its temporary failure,
// its changes of recipients (an alias stands for its mailboxes), header and
// body, and a milter that is not there.
TEST_F(Acceptance, MilterAtData) {
  Only("none");
  extensions::milter::testing::ScriptedMilter milter(
      R"({"reject": {"eom": "reject"}, "temp": {"eom": "tempfail"}})",
      R"([("addheader", "X-Scanned", "yes"), ("delrcpt", "<team@example.org>"),
          ("addrcpt", "<new@remote.example>"), ("chgheader", "Subject", 1, "changed"),
          ("chgheader", "Subject", 0, "ignored"), ("chgfrom", "<x@remote.example>")])");
  ASSERT_TRUE(milter.Ready());
  S->SpamAV.MilterScan.Set(true);
  S->SpamAV.MilterHostPort.Set(milter.HostPort());
  auto helo = [&](const std::string& name) {
    return Run("NAME = '" + name + "'\n" + R"PY(
r = Raw(PLAIN)
r.line()
r.cmd("EHLO " + NAME)
r.cmd("MAIL FROM:<a@remote.example>")
r.cmd("RCPT TO:<joe@example.org>")
r.cmd("RCPT TO:<ann@example.org>")
r.cmd("RCPT TO:<someone@remote.example>")
r.cmd("DATA")
r.send("Subject: first\r\nTo: team\r\n\r\nbody\r\n.\r\n")
out(r.reply())
out(r.line())
)PY");
  };
  EXPECT_EQ(helo("reject"), "554 Can't accept message.\n<closed>\n");
  EXPECT_EQ(helo("temp"),
            "451 Service is currently unavailable. Please try again later\n<closed>\n");
  EXPECT_EQ(Rows(), 0);
  auto got = helo("changes");
  EXPECT_TRUE(Queued(got.substr(0, got.find('\n')))) << got;
  auto stored = Stored();
  EXPECT_EQ(std::set<std::string>({"someone@remote.example", "new@remote.example"}),
            [&] {
              std::set<std::string> s;
              for (const auto& [k, v] : stored) s.insert(k);
              return s;
            }());
  EXPECT_EQ(AfterReceived(stored["new@remote.example"]),
            "Subject: changed\r\nX-Milter-Wants: change_from (<x@remote.example>)\r\n"
            "X-Scanned: yes\r\nTo: team\r\n\r\nbody\r\n");

  // A milter that does not answer lets the message through unchanged.
  S->SpamAV.MilterHostPort.Set("127.0.0.1:" + std::to_string(testsupport::FreePort()));
  got = helo("down");
  EXPECT_TRUE(Queued(got.substr(0, got.find('\n')))) << got;
  EXPECT_EQ(Rows(), 5);
}

// opendkim, verifying, as the milter: a message signed with python3-dkim by
// a key the private DNS publishes passes, the same message altered after
// signing fails, and opendkim's Authentication-Results field says so in the
// stored copy. The client comes from 127.0.0.2: opendkim takes 127.0.0.1 for
// one of its own hosts.
TEST_F(Acceptance, OpendkimVerifiesAsTheMilter) {
  Only("none");
  testsupport::TempDir work;
  const std::string key = (work.path() / "key.pem").string();
  auto made = testsupport::Sh("openssl genrsa -out " + key + " 2048");
  ASSERT_EQ(made.status, 0) << made.out;
  auto pub = testsupport::Sh("openssl rsa -in " + key +
                             " -pubout -outform DER 2>/dev/null | base64 -w0");
  ASSERT_EQ(pub.status, 0) << pub.out;
  // The key record in strings of at most 255 bytes.
  std::string record = "\"v=DKIM1; k=rsa; p=\"";
  for (size_t i = 0; i < pub.out.size(); i += 200) record += " \"" + pub.out.substr(i, 200) + "\"";
  dns.reset();
  auto zones = Zones();
  zones["test"] += "sel._domainkey.signer TXT ( " + record + " )\n";
  dns = std::make_unique<testsupport::Nsd>(zones);
  ASSERT_TRUE(dns->Ready()) << dns->Log();
  auto published = testsupport::Sh(
      std::string(testsupport::kPython) +
      " -c \"import dns.resolver; print(b''.join(dns.resolver.resolve("
      "'sel._domainkey.signer.test', 'TXT')[0].strings).decode())\"");
  ASSERT_EQ(published.out, "v=DKIM1; k=rsa; p=" + pub.out + "\n") << dns->Log();

  // opendkim resolves through libunbound, which by default asks no server on
  // a loopback address and answers for the special-use name "test" itself;
  // the private DNS serves that zone with authority.
  const int port = testsupport::FreePort();
  testsupport::WriteFile(work.path() / "unbound.conf",
                         "server:\n  do-not-query-localhost: no\n"
                         "  local-zone: \"test.\" nodefault\n"
                         "stub-zone:\n  name: \"test.\"\n  stub-addr: 127.0.0.1\n");
  testsupport::WriteFile(work.path() / "opendkim.conf",
                         "Mode v\nSocket inet:" + std::to_string(port) +
                             "@127.0.0.1\nAuthservID mx.example.org\nSyslog no\n"
                             "ResolverConfiguration " +
                             (work.path() / "unbound.conf").string() + "\nPidFile " +
                             (work.path() / "pid").string() + "\n");
  testsupport::PythonProcess opendkim(
      "import os\nos.execvp('opendkim', ['opendkim', '-f', '-x', '" +
      (work.path() / "opendkim.conf").string() + "'])\n");
  bool up = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !up && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    int fd = testsupport::Dial(port);
    if (fd >= 0) {
      close(fd);
      up = true;
    }
  }
  ASSERT_TRUE(up) << "opendkim does not listen";
  S->SpamAV.MilterScan.Set(true);
  S->SpamAV.MilterHostPort.Set("127.0.0.1:" + std::to_string(port));

  const std::string text =
      "From: Ann <a@signer.test>\r\nTo: joe@example.org\r\nSubject: signed\r\n\r\n"
      "The figures are ready.\r\n";
  const std::string signature = testsupport::RunPython(
      "KEY = '" + key + "'\n" + R"PY(
import sys, dkim
msg = sys.stdin.buffer.read()
sig = dkim.sign(msg, b"sel", b"signer.test", open(KEY, "rb").read(),
                include_headers=[b"from", b"to", b"subject"])
sys.stdout.buffer.write(sig)
)PY",
      text);
  ASSERT_TRUE(signature.starts_with("DKIM-Signature: ")) << signature;

  struct Case {
    std::string name, body, verdict;
  };
  const std::vector<Case> cases = {
      {"as signed", text, "dkim=pass"},
      {"altered", text.substr(0, text.size() - 2) + " Not.\r\n", "dkim=fail"},
  };
  for (const auto& c : cases) {
    queue.Run(ctx, "delete from smtp_queue");
    auto reply = Send("127.0.0.2", "a@signer.test", {"joe@example.org"}, signature + c.body);
    ASSERT_TRUE(Queued(reply)) << c.name << ": " << reply;
    auto copy = AfterReceived(Stored()["joe@example.org"]);
    std::smatch m;
    static const std::regex ar("Authentication-Results: mx\\.example\\.org;(\r\n[ \t]|[^\r\n])*");
    ASSERT_TRUE(std::regex_search(copy, m, ar)) << c.name << ":\n" << copy;
    EXPECT_NE(m.str().find(c.verdict), std::string::npos) << c.name << ": " << m.str();
    EXPECT_NE(m.str().find("header.d=signer.test"), std::string::npos) << m.str();
    // Everything else is the text as sent.
    EXPECT_NE(copy.find(signature + c.body.substr(0, c.body.find("\r\n\r\n"))),
              std::string::npos)
        << copy;
    EXPECT_TRUE(copy.ends_with("\r\n\r\n" + c.body.substr(c.body.find("\r\n\r\n") + 4)))
        << copy;
  }
}

// A local sender's message passes its domain's outgoing rules: with none
// it is queued and counted, a rule that rejects every recipient discards it
// (250 with an identifier, nothing queued).
TEST_F(Acceptance, LocalSendersPassTheOutgoingRules) {
  Only("none");
  EXPECT_TRUE(Queued(Send("127.0.0.1", "joe@example.org",
                          {"someone@remote.example", "ann@example.org"})));
  EXPECT_EQ(Rows(), 2);
  EXPECT_EQ(storage->counted, (std::vector<std::string>{"joe@example.org 1 1"}));
  EXPECT_EQ(storage->prepared, (std::vector<std::string>{"joe@example.org"}));
  types::RuleStruct discard;
  discard.Name = "drop all";
  discard.Condition = std::make_shared<types::RuleConditionStruct>();
  discard.Condition->Op = "and";
  discard.Condition->Conditions = {{"all"}};
  discard.Action = std::make_shared<types::RuleActionStruct>();
  discard.Action->Actions = {{"reject_any"}};
  storage->rules = {discard};
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(Queued(Send("127.0.0.1", "joe@example.org", {"someone@remote.example"})));
  auto log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Message discarded by outgoing rules. Message ID: "), std::string::npos) << log;
  EXPECT_EQ(Rows(), 2);
  EXPECT_EQ(storage->counted.size(), 1u);
}

// Only CR LF "." CR LF ends the text. A line end other than CR LF in the
// text (a bare LF) is refused as a whole, read to its true end, so that
// nothing after a dot that some other program takes for the end ever runs
// here as commands: no second message with the smuggled sender. A bare CR is
// a byte of the text.
TEST_F(Acceptance, OnlyCrLfDotCrLfEndsTheText) {
  Only("none");
  struct Case {
    std::string name, end;  // what ends the first text for a lax reader
    std::string replies;
    int64_t rows;
    std::string stored;  // the text stored for joe, when it is
  };
  const std::string smuggled =
      "MAIL FROM:<evil@remote.example>\r\nRCPT TO:<ann@example.org>\r\nDATA\r\n"
      "Subject: smuggled\r\n\r\nevil\r\n";
  const std::vector<Case> cases = {
      {"LF . LF", "\n.\n", "550 Error: bare <LF> received | <closed>", 0, ""},
      {"CR LF . LF", "\r\n.\n", "550 Error: bare <LF> received | <closed>", 0, ""},
      {"LF . CR LF", "\n.\r\n", "550 Error: bare <LF> received | <closed>", 0, ""},
      {"CR . CR", "\r.\r", "queued | 221 Goodbye | <closed>", 1,
       "Subject: first\r\n\r\nhello\r.\r" + smuggled},
      {"CR LF . CR CR LF", "\r\n.\r\r\n", "queued | 221 Goodbye | <closed>", 1,
       "Subject: first\r\n\r\nhello\r\n\r\r\n" + smuggled},
  };
  for (const auto& c : cases) {
    queue.Run(ctx, "delete from smtp_queue");
    auto got = Run("WIRE = " + PyBytes("Subject: first\r\n\r\nhello" + c.end + smuggled) + "\n" +
                   R"PY(
import re
r = Raw(PLAIN)
r.line()
r.cmd("EHLO client.example")
r.cmd("MAIL FROM:<ann@remote.example>")
r.cmd("RCPT TO:<joe@example.org>")
assert r.cmd("DATA").startswith("354")
r.send(WIRE + b".\r\nQUIT\r\n")
replies = [r.line()]
while not replies[-1].endswith("<closed>"):
    replies.append(r.line())
out(" | ".join(re.sub("^250 Mail queued with id: .*", "queued", l) for l in replies))
)PY");
    EXPECT_EQ(got, c.replies + "\n") << c.name;
    EXPECT_EQ(Rows(), c.rows) << c.name;
    EXPECT_EQ(queue.Int(ctx,
                        "select count(1) from smtp_queue where sender_email <> "
                        "'ann@remote.example'"),
              0)
        << c.name;
    if (!c.stored.empty()) {
      EXPECT_EQ(AfterReceived(Stored()["joe@example.org"]), c.stored) << c.name;
    }
  }
}

// The message text that all sessions hold while they receive it has a
// budget: a text that does not fit is read to its end and refused for now,
// and while other sessions hold the whole budget a new DATA is refused at
// once; what a session held is free again when its DATA ends.
TEST_F(Acceptance, MemoryBudgetForMessageText) {
  Only("none");
  S->SMTP.DataMemoryLimit.Set(1);
  std::string line = std::string(98, 'x') + "\r\n";
  std::string big = "Subject: big\r\n\r\n";
  while (big.size() < 2 * 1048576) big += line;
  EXPECT_EQ(Send("127.0.0.1", "a@remote.example", {"joe@example.org"}, big),
            "452 Insufficient system storage");
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(session::TextHeld(), 0);

  // A client that holds the whole budget (1,000,000 bytes take the 16
  // steps of 64 KiB of the MiB) and has not ended its text.
  int fd = testsupport::Dial(plain);
  ASSERT_GE(fd, 0);
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto sendAll = [&](std::string_view d) {
    while (!d.empty()) {
      ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      d.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  std::string in;
  auto reply = [&] {
    for (;;) {
      auto lf = in.find("\r\n");
      if (lf != std::string::npos) {
        std::string l = in.substr(0, lf);
        in.erase(0, lf + 2);
        if (l.size() > 3 && l[3] == '-') continue;
        return l;
      }
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return in + "<closed>";
      in.append(buf, static_cast<size_t>(n));
    }
  };
  EXPECT_TRUE(reply().starts_with("220 "));
  ASSERT_TRUE(
      sendAll("EHLO client.example\r\nMAIL FROM:<a@remote.example>\r\n"
              "RCPT TO:<joe@example.org>\r\nDATA\r\n"));
  EXPECT_EQ(reply(), "250 SMTPUTF8");  // the last line of the EHLO reply
  EXPECT_EQ(reply(), "250 OK");
  EXPECT_EQ(reply(), "250 OK");
  EXPECT_EQ(reply(), "354 Enter mail, end with \".\" on a line by itself");
  std::string held = "Subject: held\r\n\r\n";
  while (held.size() + line.size() <= 1000000) held += line;
  held += std::string(1000000 - held.size() - 2, 'y') + "\r\n";
  ASSERT_EQ(held.size(), 1000000u);
  ASSERT_TRUE(sendAll(held));
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       session::TextHeld() < 1048576 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(session::TextHeld(), 1048576);
  const std::string small = "Subject: small\r\n\r\nhi\r\n";
  EXPECT_EQ(Send("127.0.0.1", "b@remote.example", {"ann@example.org"}, small),
            "452 Insufficient system storage");
  // The first text ends and is queued; its memory is free again.
  ASSERT_TRUE(sendAll(".\r\nQUIT\r\n"));
  EXPECT_TRUE(Queued(reply()));
  EXPECT_EQ(reply(), "221 Goodbye");
  close(fd);
  EXPECT_EQ(session::TextHeld(), 0);
  EXPECT_TRUE(Queued(Send("127.0.0.1", "b@remote.example", {"ann@example.org"}, small)));
  EXPECT_EQ(Rows(), 2);
  auto stored = Stored();
  EXPECT_EQ(AfterReceived(stored["joe@example.org"]), held);
  EXPECT_EQ(AfterReceived(stored["ann@example.org"]), small);
}

}  // namespace
}  // namespace orvo::engines::mail::smtp
