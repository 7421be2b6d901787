// The milter client against a scripted milter: what each stage tells the
// milter, and what its answers become.
#include "internal/engines/mail/extensions/milter/milter.h"

#include "internal/engines/mail/extensions/milter/test_milter.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/common/trace/trace.h"
#include "internal/settings_v2/settings.h"
#include "tests/testsupport/net.h"
#include "tests/testsupport/python.h"

namespace orvo::engines::mail::extensions::milter {
namespace {

using settings_v2::S;
using namespace std::chrono_literals;

// Runs CheckMsg against a real milter process. The settings are shared through S, so SetUp loads
// the defaults again for each test, and Start must come before Check because it stores the
// milter's address there.
class Milt : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_v2::Init();
    settings_v2::LoadDefaultSettings("/tmp");
    S->Srv.ServerName.Set("mx.example.org");
    S->SpamAV.MilterNetTimeout.Set(30);
    // The Subject is folded to show that the fold reaches the milter unchanged, and the body is 11
    // bytes long, the number expected in the log.
    ASSERT_FALSE(payload.WriteAll(
        "From: Ann <ann@remote.example>\r\nTo: joe@example.org\r\nSubject: hello\r\n\tfolded "
        "too\r\n\r\nbody line\r\n"));
  }
  // Starts the milter with the answers and modifications (Python literals).
  void Start(const std::string& answers, const std::string& mods) {
    milter = std::make_unique<testing::ScriptedMilter>(answers, mods);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(milter->Ready()) << "the milter did not start";
    S->SpamAV.MilterHostPort.Set(milter->HostPort());
  }
  // The HELO name doubles as a selector: if the script's answers have a table of that name, it is
  // used for the rest of the session.
  orvo::Result<lastAction> Check(const std::string& helo = "client.example") {
    return CheckMsg(common::Context::Background(), "0123456789abcdef0123456789abcdef",
                    Client{"192.0.2.7", 40123}, helo, "ann@remote.example",
                    {"joe@example.org", "ann@example.org"}, payload);
  }
  std::string Seen(const std::string& last) { return milter->Seen(last); }

  std::unique_ptr<testing::ScriptedMilter> milter;
  types::Payload payload;
};

TEST_F(Milt, StagesCarryTheClientTheMacroAndTheRawHeader) {
  Start("{}", R"([("addheader", "X-Scanned", "yes"), ("addheader", "X-Second", "2"),
                 ("chgheader", "Subject", 1, "changed"), ("addrcpt", "<new@example.org>"),
                 ("delrcpt", "<ann@example.org>"), ("chgfrom", "<other@remote.example>")])");
  auto a = Check();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_TRUE(a->Accept);
  EXPECT_FALSE(a->TempFail);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The change of sender comes out as the last added field, in the order in which the script asked
  // for the modifications.
  EXPECT_EQ(a->AddHeaders, (Pairs{{"X-Scanned", "yes"},
                                  {"X-Second", "2"},
                                  {"X-Milter-Wants", "change_from (<other@remote.example>)"}}));
  ASSERT_EQ(a->ChangeHeaders.size(), 1u);
  EXPECT_EQ(a->ChangeHeaders[0].Key, "Subject");
  EXPECT_EQ(a->ChangeHeaders[0].Idx, 1);
  EXPECT_EQ(a->ChangeHeaders[0].Val, "changed");
  EXPECT_EQ(a->AddRcpts, std::vector<std::string>{"<new@example.org>"});
  EXPECT_EQ(a->DelRcpts, std::vector<std::string>{"<ann@example.org>"});
  EXPECT_TRUE(a->Body.empty());
  const std::string id = "i=0123456789abcdef0123456789abcdef";
  // The end of the message is the last event the script logs, so waiting for it makes the whole
  // session visible. The host in the connect line is the ServerName setting, not a name of the
  // client.
  EXPECT_EQ(Seen("eom"),
            "connect mx.example.org 2 192.0.2.7 40123 " + id + "\nhelo client.example " + id +
                "\nmail <ann@remote.example> " + id +
                "\nrcpt joe@example.org\nrcpt ann@example.org\n"
                "header [\"From\", \"Ann <ann@remote.example>\"]\n"
                "header [\"To\", \"joe@example.org\"]\n"
                "header [\"Subject\", \"hello\\r\\n\\tfolded too\"]\neoh\nbody 11\neom " +
                id + "\n");
}

// The milter sees an IPv6 client as such (the script shows the families
// as the socket constants AF_INET 2 and AF_INET6 10).
TEST_F(Milt, AnIPv6ClientIsFamily6) {
  Start("{}", "[]");
  // Calls CheckMsg directly because Check always passes an IPv4 client. The colon in the address
  // is what selects the family.
  auto a = CheckMsg(common::Context::Background(), "id6", Client{"2001:db8::7", 2525}, "h",
                    "a@b.example", {"c@d.example"}, payload);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_NE(Seen("eom").find("connect mx.example.org 10 2001:db8::7 2525"), std::string::npos);
}

TEST_F(Milt, ALargeBodyGoesInChunksAndIsReplaced) {
  // Three chunks of 65535 make 196605 bytes, which leaves 3395 for the fourth.
  payload.SetBody(std::string(200000, 'x'));
  // The replacement is 10 bytes repeated 20000 times, too much for one packet of the milter
  // library, so the joining of the parts is tested too.
  Start("{}", R"([("replacebody", "new body\r\n", 20000)])");
  auto a = Check();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_TRUE(a->Accept);
  std::string repl;
  for (int i = 0; i < 20000; ++i) repl += "new body\r\n";
  EXPECT_EQ(a->Body, repl);
  auto seen = Seen("eom");
  EXPECT_NE(seen.find("body 65535\nbody 65535\nbody 65535\nbody 3395\neom"), std::string::npos)
      << seen;
}

// Only the reply at the end of the message decides; a reply inside the body
// is the final one.
TEST_F(Milt, FinalReplies) {
  // The name is sent as the HELO and is also the key of the case's answers, which are a Python
  // dict.
  struct Case {
    std::string name, answers;
    bool accept, tempFail;
    std::string resMessage;
  };
  // A reject at RCPT still ends in accept, because only replies in the body or at the end decide.
  // A discard is neither an accept nor a temporary failure.
  std::vector<Case> cases = {
      {"rcpt-reject", R"({"rcpt": "reject"})", true, false, ""},
      {"eom-reply", R"({"eom": "reject550"})", false, false, "550 5.7.1 Go away"},
      {"eom-reject", R"({"eom": "reject"})", false, false, ""},
      {"eom-tempfail", R"({"eom": "tempfail"})", false, true, ""},
      {"eom-discard", R"({"eom": "discard"})", false, false, ""},
      {"eom-continue", R"({"eom": "continue"})", true, false, ""},
      {"body-reject", R"({"body": "reject"})", false, false, ""},
  };
  std::string table = "{";
  // One milter serves all cases: the outer table maps each name to its answers, and the HELO of
  // the session picks one.
  for (const auto& c : cases) table += "'" + c.name + "': " + c.answers + ", ";
  Start(table + "}", R"([("addheader", "X-Late", "1")])");
  // Two chunks, 65535 and 4465 bytes, so that a decision on the first leaves a second one that
  // must not be sent.
  payload.SetBody(std::string(70000, 'y'));
  for (const auto& c : cases) {
    auto a = Check(c.name);
    ASSERT_TRUE(a) << c.name << ": " << a.error().Text();
    EXPECT_EQ(a->Accept, c.accept) << c.name;
    EXPECT_EQ(a->TempFail, c.tempFail) << c.name;
    EXPECT_EQ(a->ResMessage, c.resMessage) << c.name;
    // A decision inside the body ends it there, without the modifications
    // of the end of the message.
    EXPECT_EQ(a->AddHeaders.empty(), c.name == "body-reject") << c.name;
  }
  // This case runs last, so all that follows its HELO line in the log belongs to its session.
  auto seen = Seen("helo body-reject");
  auto last = seen.substr(seen.find("helo body-reject"));
  EXPECT_EQ(last.find("body 4465"), std::string::npos) << last;
}

// A milter that is not there, or takes the connection and never answers,
// is an error after the time-out; a header field inserted at a position is
// added like any other.
TEST_F(Milt, DownSilentAndInsertedHeader) {
  // Nothing should be listening on a port that was just free, so dialling fails.
  S->SpamAV.MilterHostPort.Set("127.0.0.1:" + std::to_string(testsupport::FreePort()));
  EXPECT_FALSE(Check());

  // Listens but never accepts. The kernel still completes the connection from the backlog, so
  // dialling succeeds and the read in the negotiation is what times out.
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(l, 4), 0);
  socklen_t len = sizeof sa;
  getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  S->SpamAV.MilterHostPort.Set("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
  S->SpamAV.MilterNetTimeout.Set(1);
  auto start = std::chrono::steady_clock::now();
  auto silent = Check();
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().Text().find("timeout"), std::string::npos) << silent.error().Text();
  // Shows that the error came from the one-second timeout and not from an early failure, with some
  // slack for the clock.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  close(l);

  S->SpamAV.MilterNetTimeout.Set(30);
  // The 0 is a position, which makes the library send an insert packet instead of an add. Both
  // kinds end up in AddHeaders in order of arrival.
  Start("{}", R"([("addheader", "X-Inserted", "1", 0), ("addheader", "X-After", "1")])");
  auto a = Check();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_TRUE(a->Accept);
  EXPECT_EQ(a->AddHeaders, (std::vector<std::pair<std::string, std::string>>{
                              {"X-Inserted", "1"}, {"X-After", "1"}}));
}

}  // namespace
}  // namespace orvo::engines::mail::extensions::milter
