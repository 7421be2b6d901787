// The SMTP server end to end on real sockets, with python3's smtplib and raw
// sockets, swaks and openssl s_client as clients. Bans, failed-login counts,
// renaming marks and the CIDR switch live in the settings database of the
// test run; the user directory and the storage are small in-process
// stand-ins (the directories themselves are shown against the real app).
#include "internal/engines/mail/smtp/engine.h"

#include "internal/engines/mail/smtp/test_support.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "internal/common/journal/journal.h"
#include "internal/engines/mail/extensions/cidr_access/cidr_access.h"
#include "internal/engines/mail/extensions/cidr_access/test_stand_ins.h"
#include "internal/plugins/settingsdb/cluster_status.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"
#include "internal/plugins/smtpqueue/plugin.h"
#include "internal/settings_v2/settings.h"
#include "tests/testsupport/net.h"
#include "tests/testsupport/python.h"

namespace orvo::engines::mail::smtp {
namespace {

namespace journal = common::journal;
namespace sdb = plugins::settingsdb;
namespace cidr = extensions::cidr_access;
using common::Context;
using settings_v2::S;
using Items = std::vector<std::string>;
using namespace std::chrono_literals;

// The login directory of the stand-ins, with the look-ups of recipients:
// every address with a password is a mailbox, aliases expand as the map
// says, and the directory fails for the address "down@example.org".
class Directory : public cidr::testing::Directory {
 public:
  using cidr::testing::Directory::Directory;
  // The addresses of masters are master users.
  orvo::Result<plugins::userdb::AuthResult> Auth(const Context& ctx, const std::string& sid,
                                                 const std::string& email,
                                                 const std::string& password,
                                                 bool checkMaster) override {
    // The base class checks the password first. The master mark is added only to a successful
    // login that asked for it, so a master address with a wrong password gains nothing.
    auto r = cidr::testing::Directory::Auth(ctx, sid, email, password, checkMaster);
    if (r && r->Ok && checkMaster) r->IsMaster = masters.contains(email);
    return r;
  }
  std::set<std::string> masters;
  orvo::Result<std::string> NormalEmail(const Context&, const std::string&,
                                        const std::string& email) override {
    // Tested before the password map, because this address has no password either and would
    // otherwise look like an unknown user. The two errors must stay apart: the server answers 421
    // to a failing directory and 550 to an unknown mailbox.
    if (email == "down@example.org") return Fail(orvo::NewError("directory down"));
    if (!passwords.contains(email)) return Fail(orvo::NewError("no user with this email"));
    return email;
  }
  orvo::Result<Items> ExpandAlias(const Context&, const std::string&,
                                  const std::string& alias) override {
    if (alias == "down@example.org") return Fail(orvo::NewError("directory down"));
    auto it = aliases.find(alias);
    // An address without an entry gives an empty list and no error, so "not an alias" differs from
    // a directory that fails.
    return it == aliases.end() ? Items{} : it->second;
  }
  std::map<std::string, Items> aliases;
};

// The stand-in storage, with archived mailboxes.
class Storage : public cidr::testing::Storage {
 public:
  using cidr::testing::Storage::Storage;
  orvo::Result<bool> IsMailboxArchived(const Context&, const std::string&,
                                       const std::string& user) override {
    // A mailbox can be archived and still have a password, so a test can have the directory accept
    // an address that the storage then rules out.
    return archived.contains(user);
  }
  std::set<std::string> archived;
};

class SmtpServer : public testing::EngineTest {
 protected:
  void SetUp() override {
    settings_v2::Init();
    SetUpEngine();
    db = sdb::pgsql::testing::OpenFresh(ctx);
    // Published globally because Engine::Load and the session watcher look the plugin up there;
    // without it Load opens no port.
    sdb::Settings.store(db.plugin);
    standIns = std::make_unique<cidr::testing::StandIns>(Items{"example.org"});
    auto pool = plugins::pool::Pool.load();
    ASSERT_FALSE(pool->Set("testStorage", plugins::base::TypeMailStorage, storage));
    ASSERT_FALSE(pool->Set("testDirectory", plugins::base::TypeUserDB, directory));
    // ann's password gives '-' or '_' only in the URL-safe alphabet.
    directory->passwords = {{"joe@example.org", "secret"}, {"ann@example.org", "p~?~?>"}};
  }
  void TearDown() override {
    // The engine goes first, while the pool entries and the settings plugin that its sessions use
    // are still in place.
    TearDownEngine();
    standIns.reset();
    sdb::Settings.store(nullptr);
  }

  sdb::pgsql::testing::Opened db;
  std::unique_ptr<cidr::testing::StandIns> standIns;
  std::shared_ptr<Storage> storage = std::make_shared<Storage>("testStorage");
  std::shared_ptr<Directory> directory = std::make_shared<Directory>("testDirectory");
};

// What a plain connection is offered while Auth.NeedTLS is off. The reply lines are joined by " |
// " as the Python helper prints them, and 31457280 is 30 * 1024 * 1024 bytes.
const std::string kEhloAuthTls =
    "250-mx.example.org | 250-8BITMIME | 250-SIZE 31457280 | 250-AUTH PLAIN LOGIN | "
    "250-STARTTLS | 250-PIPELINING | 250 SMTPUTF8";
// A plain connection with Auth.NeedTLS on: STARTTLS is offered, AUTH is held back.
const std::string kEhloTls =
    "250-mx.example.org | 250-8BITMIME | 250-SIZE 31457280 | 250-STARTTLS | 250-PIPELINING | "
    "250 SMTPUTF8";
// Inside TLS, by either port: AUTH is offered whatever Auth.NeedTLS says, and STARTTLS is gone.
const std::string kEhloAuth =
    "250-mx.example.org | 250-8BITMIME | 250-SIZE 31457280 | 250-AUTH PLAIN LOGIN | "
    "250-PIPELINING | 250 SMTPUTF8";

// Without the settings database or the queue no mail could be taken.
TEST_F(SmtpServer, NoPortWithoutSettingsOrQueue) {
  S->SMTP.PlainListenPort.Set(plain = testsupport::FreePort());
  S->SMTP.SslListenPort.Set(tls = testsupport::FreePort());
  // Taken out and kept, so that the queue can be put back after the first pass.
  auto queue = plugins::smtpqueue::Queue.exchange(nullptr);
  // The first pass has a settings database and no queue, the second a queue and no settings
  // database. Either lack alone must keep both ports closed.
  for (int i = 0; i < 2; ++i) {
    Engine e(Options());
    auto [c, cancel] = common::WithCancel(ctx);
    // Starting nothing is not an error: Load returns an empty error here too.
    ASSERT_FALSE(e.Load(c));
    e.WaitExit();  // nothing was started: returns at once
    cancel();
    for (int port : {plain, tls}) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // A refused connection is the proof that no listener was started, for the plain port and the
      // TLS port alike.
      EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
      close(fd);
    }
    // The other way round: a queue, but no settings database.
    plugins::smtpqueue::Queue.store(queue);
    // Sets up the second pass. After the second pass it changes nothing more, and the line behind
    // the loop gives the fixture its plugin back.
    sdb::Settings.store(nullptr);
  }
  sdb::Settings.store(db.plugin);
}

TEST_F(SmtpServer, GreetingAndEhloOfEveryKindOfConnection) {
  Start();
  // The greeting is read first but printed together with the EHLO reply, so for the upgraded
  // connection the STARTTLS answer stands on the line before it. EHLO is sent after the upgrade
  // and shows what is offered inside TLS.
  std::string script = R"PY(
def show(port, tls=False, starttls=False):
    r = Raw(port, tls)
    g = r.line()
    if starttls:
        out(r.cmd("STARTTLS"))
        r.starttls()
    out(g, "/", r.cmd("EHLO client.example"))
show(PLAIN)
show(PLAIN, starttls=True)
show(TLS, tls=True)
)PY";
  EXPECT_EQ(Run(script), "220 mx.example.org ESMTP / " + kEhloAuthTls +
                             "\n220 Ready to start TLS\n220 mx.example.org ESMTP / " + kEhloAuth +
                             "\n220 mx.example.org ESMTP / " + kEhloAuth + "\n");
  // Auth.NeedTLS is read per connection: no AUTH line before TLS.
  S->Auth.NeedTLS.Set(true);
  // Compared with the first run just the plain connection differs: it loses the AUTH line, while
  // both encrypted connections keep theirs. The server was not restarted in between.
  EXPECT_EQ(Run(script), "220 mx.example.org ESMTP / " + kEhloTls +
                             "\n220 Ready to start TLS\n220 mx.example.org ESMTP / " + kEhloAuth +
                             "\n220 mx.example.org ESMTP / " + kEhloAuth + "\n");
  Stop();

  // Without the certificate pair only the plain port listens, and STARTTLS
  // is neither offered nor taken.
  S->Auth.NeedTLS.Set(false);
  // A path with no file behind it makes the certificate check in Load fail, so the next Start
  // opens the plain port alone.
  S->TransportEnc.SslCert.Set((dir.path() / "none.pem").string());
  // The setting counts mebibytes: 1 is announced as SIZE 1048576.
  S->Srv.MsgSizeLimit.Set(1);
  // The greeting carries this name as UTF-8, while the EHLO and HELO replies carry its ASCII form,
  // starting with xn--.
  S->Srv.ServerName.Set("почта.example.org");
  Start(Options(), false, "220 почта.example.org ESMTP");
  EXPECT_EQ(Run(R"PY(
r = Raw(PLAIN)
out(r.line())
for c in ["EHLO a", "HELO b", "STARTTLS"]:
    out(r.cmd(c))
try:
    Raw(TLS)
except OSError as e:
    out("tls port:", type(e).__name__)
)PY"),
            "220 почта.example.org ESMTP\n"
            "250-xn--80a1acny.example.org | 250-8BITMIME | 250-SIZE 1048576 | "
            "250-AUTH PLAIN LOGIN | 250-PIPELINING | 250 SMTPUTF8\n"
            "250 xn--80a1acny.example.org\n"
            "500 Syntax error.\n"
            "tls port: ConnectionRefusedError\n");
}

// Each row is one session: the commands in order and the reply of each.
TEST_F(SmtpServer, CommandTable) {
  Start();
  // The replies hold one line per command, then one more line with what follows the closing QUIT.
  struct Case {
    std::string name;
    Items commands;
    std::string replies;
  };
  // After the last command the client sends QUIT and reads to the end: the
  // last line shows whether the session was still open.
  const std::string open = "221 Goodbye | <closed>\n";
  // Three syntax errors end a session, and good commands in between do not clear the count; RSET
  // does. In "control bytes in names" two errors, a good EHLO and two more errors end in 501,
  // while in "RSET sets the count back" four errors leave the session open. Replies such as 501
  // for SIZE or 503 do not add to the count: four bad SIZE values in a row are survived. The size
  // limit is inclusive, so 31457280 is taken and 31457281 refused with 552.
  std::vector<Case> cases = {
      {"names are required",
       {"HELO", "EHLO   ", "NOOP"},
       "500 Syntax error.\n500 Syntax error.\n250 OK\n" + open},
      {"order of the envelope",
       {"MAIL FROM:<a@b.org>", "RCPT TO:<joe@example.org>", "EHLO x", "RCPT TO:<joe@example.org>",
        "mail from:<a@b.org>", "rcpt To:  <joe@example.org>"},
       "503 You need HELO/EHLO first.\n503 You need MAIL FROM first.\n" + kEhloAuthTls +
           "\n503 You need MAIL FROM first.\n250 OK\n250 OK\n" + open},
      {"mixed case and blanks are the same MAIL",
       {"HELO x", "MaIl   FrOm  :   <a@b.org>  SIZE=10", "RSET", "mail from:<>", "NOOP ignored"},
       "250 mx.example.org\n250 OK\n250 OK\n250 OK\n250 OK\n" + open},
      {"unknown verbs are syntax errors, the third ends the session",
       {"VRFY joe", "EXPN all", "BDAT 10 LAST"},
       "500 Syntax error.\n500 Syntax error.\n500 Syntax error.\n501 Too many syntax errors. | "
       "<closed>\n"},
      {"RSET sets the count back",
       {"HELP", "", "RSET", "VRFY x", "   "},
       "500 Syntax error.\n500 Syntax error.\n250 OK\n500 Syntax error.\n500 Syntax error.\n" +
           open},
      // A CR, like every blank, is read as one blank.
      {"control bytes in names",
       {std::string("EHLO a\0b", 8), "HELO a\x7f", "EHLO bad\rname", "EHLO bad\x1bname"},
       "500 Syntax error.\n500 Syntax error.\n" + kEhloAuthTls +
           "\n500 Syntax error.\n501 Too many syntax errors. | <closed>\n"},
      {"control bytes in envelope parameters",
       {"EHLO ok", "MAIL FROM:<a\x01@b.org>", "MAIL FROM:<a@b.org>",
        "RCPT TO:<joe@example.org> X=\x1by"},
       kEhloAuthTls + "\n500 Syntax error.\n250 OK\n500 Syntax error.\n" + open},
      {"a sender without a domain ends the session",
       {"EHLO x", "MAIL FROM:<nodomain>"},
       kEhloAuthTls + "\n421 Temporary error. Try again later\n<closed>\n"},
      {"DATA out of sequence leaves the session open",
       {"EHLO x", "DATA", "MAIL FROM:<a@b.org>", "DATA"},
       kEhloAuthTls + "\n503 Bad command sequence\n250 OK\n503 Bad command sequence\n" + open},
      // EHLO announces SIZE 31457280.
      {"the size a client declares at MAIL",
       {"EHLO x", "MAIL FROM:<a@b.org> SIZE=31457281", "MAIL FROM:<a@b.org> SIZE=209715200",
        "MAIL FROM:<a@b.org> SIZE=30m", "MAIL FROM:<a@b.org> SIZE", "MAIL FROM:<a@b.org> SIZE=",
        "MAIL FROM:<a@b.org> SIZE=1 SIZE=1", "MAIL FROM:<a@b.org> BODY=8BITMIME SIZE=31457280"},
       kEhloAuthTls +
           "\n552 Message size exceeds fixed maximum message size"
           "\n552 Message size exceeds fixed maximum message size"
           "\n501 Syntax error in SIZE parameter\n501 Syntax error in SIZE parameter"
           "\n501 Syntax error in SIZE parameter\n501 Syntax error in SIZE parameter\n250 OK\n" +
           open},
      {"one MAIL per transaction",
       {"EHLO x", "MAIL FROM:<a@b.org>", "RCPT TO:<joe@example.org>", "MAIL FROM:<evil@b.org>",
        "RSET", "MAIL FROM:<c@b.org>"},
       kEhloAuthTls + "\n250 OK\n250 OK\n503 Sender already specified\n250 OK\n250 OK\n" + open},
      {"addresses that are not UTF-8",
       {"EHLO x",
        "MAIL FROM:<j\xf6"
        "e@b.org>",
        "MAIL FROM:<a@b.org> X=\xff",
        "MAIL FROM:<j\xc3\xb6"
        "e@b.org>",
        "RCPT TO:<j\xf6"
        "e@example.org>",
        "RCPT TO:<joe@example.org> \xc0\xaf", "RCPT TO:<joe@example.org>"},
       kEhloAuthTls +
           "\n501 Address is not valid UTF-8\n501 Address is not valid UTF-8\n250 OK"
           "\n501 Address is not valid UTF-8\n501 Address is not valid UTF-8\n250 OK\n" +
           open},
  };
  for (const auto& c : cases) {
    std::string script = "r = Raw(PLAIN)\nr.line()\ncmds = [";
    for (const auto& cmd : c.commands) {
      script += "bytes([";
      // Each command goes into the script as a list of byte values, so NUL, quotes and bytes
      // outside UTF-8 reach the socket unchanged. The loop variable must be unsigned: \xff has to
      // become 255, as Python's bytes() refuses negative numbers.
      for (unsigned char ch : cmd) script += std::to_string(ch) + ",";
      script += "]),";
    }
    // One reply is read per command. The replies left after QUIT are collected up to the close,
    // which catches the 501 that follows the third syntax error's own 500.
    script += R"PY(]
for c in cmds:
    out(r.cmd(c))
r.send("QUIT\r\n")
rest = [r.line()]
while not rest[-1].endswith("<closed>"):
    rest.append(r.line())
out(" | ".join(rest))
)PY";
    EXPECT_EQ(Run(script), c.replies) << c.name;
  }
}

TEST_F(SmtpServer, StartTLS) {
  Start();
  // After the upgrade the second client sends RCPT with no new EHLO or MAIL and gets 250, which
  // works because Handler goes on with the same session. A second STARTTLS is refused with 554,
  // just as on the port that starts in TLS, and neither refusal depends on the envelope.
  EXPECT_EQ(Run(R"PY(
# Nothing pipelined behind STARTTLS is ever answered inside TLS.
r = Raw(PLAIN)
r.line()
r.send("EHLO x\r\nSTARTTLS\r\nMAIL FROM:<a@b.org>\r\n")
r.reply()
out(r.reply())
r.starttls()
out(r.cmd("NOOP"))
# The envelope begun in plain text survives the upgrade.
r = Raw(PLAIN)
r.line()
for c in ["EHLO x", "MAIL FROM:<a@b.org>", "STARTTLS"]:
    r.cmd(c)
r.starttls()
out(r.cmd("RCPT TO:<joe@example.org>"), "/", r.cmd("STARTTLS"))
# On the implicit-TLS port.
t = Raw(TLS, tls=True)
t.line()
out(t.cmd("STARTTLS"))
)PY"),
            "220 Ready to start TLS\n"
            "250 OK\n"
            "250 OK / 554 TLS already active\n"
            "554 TLS already active\n");

  // openssl does the plain greeting and STARTTLS by itself and then sends the two piped commands
  // inside TLS, so an independent client checks the handshake.
  auto s = testsupport::Sh(
      "printf 'EHLO c\\r\\nQUIT\\r\\n' | openssl s_client -quiet "
      "-starttls smtp -connect 127.0.0.1:" +
      std::to_string(plain));
  // The exact bytes with their line ends are compared here, which the joined output of the Python
  // helper does not show. Searching is needed because openssl may print text of its own around the
  // replies.
  EXPECT_NE(s.out.find("250-mx.example.org\r\n250-8BITMIME\r\n250-SIZE 31457280\r\n"
                       "250-AUTH PLAIN LOGIN\r\n250-PIPELINING\r\n250 SMTPUTF8\r\n221 Goodbye\r\n"),
            std::string::npos)
      << s.out;
}

TEST_F(SmtpServer, AuthPlainAndLogin) {
  S->Auth.Security.MaxFailedAuthAttempts.Set(100);
  directory->passwords["admin@example.org"] = "master-pw";
  // The address needs an entry in both maps: the password lets it log in, the set makes that login
  // a master login.
  directory->masters = {"admin@example.org"};
  Start();
  ::testing::internal::CaptureStdout();
  // Every row ends with NOOP, so the last field tells an open session (250) from a closed one.
  // Failed credentials close the session; a wrong mechanism, a second login or AUTH before EHLO do
  // not. AUTH LOGIN asks for the user name even when it came with the command. PLAIN data with a
  // single NUL is refused, as the format needs two. In "joe*admin" form the mailbox comes first,
  // then the user whose password is given.
  EXPECT_EQ(Run(R"PY(
def session(lines, tls=False, greet=True):
    r = Raw(TLS if tls else PLAIN, tls)
    r.line()
    if greet:
        r.cmd("EHLO x")
    res = [r.cmd(l) for l in lines] + [r.cmd("NOOP")]
    out(" / ".join(res))
session(["AUTH PLAIN " + plain("joe@example.org", "secret"), "AUTH PLAIN x", "NOOP"])
session(["AUTH PLAIN", plain("ann@example.org", "p~?~?>", urlsafe=True)])
session(["AUTH PLAIN " + plain("ann@example.org", "p~?~?>", urlsafe=True)])
session(["AUTH login " + b64("joe@example.org"), b64("joe@example.org"), b64("secret")])
session(["AUTH CRAM-MD5", "AUTH PLAIN a b", "NOOP"])
session(["AUTH PLAIN " + base64.b64encode(b"joe@example.org\0secret").decode()])
session(["AUTH PLAIN " + plain("joe@example.org", "wrong")])
session(["AUTH PLAIN", "!!!"])
session(["AUTH LOGIN", b64("joe@example.org"), "not base64"])
session(["AUTH PLAIN " + plain("joe@example.org", "secret")], greet=False)
session(["AUTH PLAIN " + plain("joe*ann@example.org", "p~?~?>")])
session(["AUTH PLAIN " + plain("joe@example.org*admin@example.org", "master-pw")])
)PY"),
            "235 Authentication successful / 503 Already authenticated. / 250 OK / 250 OK\n"
            "334 / 235 Authentication successful / 250 OK\n"
            "235 Authentication successful / 250 OK\n"
            "334 VXNlcm5hbWU6 / 334 UGFzc3dvcmQ6 / 235 Authentication successful / 250 OK\n"
            "504 CRAM-MD5 authentication mechanism not supported / 500 Syntax error. / 250 OK / "
            "250 OK\n"
            "535 Incorrect authentication data / <closed>\n"
            "535 Incorrect authentication data / <closed>\n"
            "334 / 535 Incorrect authentication data / <closed>\n"
            "334 VXNlcm5hbWU6 / 334 UGFzc3dvcmQ6 / 535 Incorrect authentication data / <closed>\n"
            "503 AUTH command used before EHLO / 250 OK\n"
            // ann is no master user and has no shared access to joe.
            "535 Incorrect authentication data / <closed>\n"
            "235 Authentication successful / 250 OK\n");
  // Ends the capture begun before the script. The log has to name both the master user and the
  // mailbox opened, while an ordinary login names one address.
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Master-user (admin@example.org) logged in to mailbox (joe@example.org) "
                     "from host (127.0.0.1)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("User (ann@example.org) logged in from host (127.0.0.1)"), std::string::npos)
      << log;

  // Works on the running server because Handler reads the setting for each connection. The refusal
  // with 538 leaves the session open, so the client can upgrade, greet again and log in with the
  // same credentials.
  S->Auth.NeedTLS.Set(true);
  EXPECT_EQ(Run(R"PY(
r = Raw(PLAIN)
r.line()
r.cmd("EHLO x")
out(r.cmd("AUTH PLAIN " + plain("joe@example.org", "secret")))
r.cmd("STARTTLS")
r.starttls()
r.cmd("EHLO x")
out(r.cmd("AUTH PLAIN " + plain("joe@example.org", "secret")))
)PY"),
            "538 Encryption required\n235 Authentication successful\n");

  // swaks over STARTTLS with both mechanisms, up to the end of DATA, where
  // the stand-in storage has no outgoing rules to give for the local sender.
  for (std::string mech : {"PLAIN", "LOGIN"}) {
    // Sender and login are the same mailbox, so the sender policy passes, and the remote recipient
    // is allowed because the client is logged in.
    auto s = testsupport::Sh("swaks --server 127.0.0.1 --port " + std::to_string(plain) +
                             " --tls --auth " + mech +
                             " --auth-user joe@example.org --auth-password secret "
                             "--from joe@example.org --to someone@remote.example --timeout 30");
    // swaks marks lines received inside TLS with "<~" and an unexpected reply with "<~*", so these
    // searches also show that the login took place after the upgrade.
    EXPECT_NE(s.out.find("<~  235 Authentication successful"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("<~  250 OK"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("<~* 451 Service is currently unavailable. Please try again later"),
              std::string::npos)
        << s.out;
  }
}

TEST_F(SmtpServer, TheThirdFailedLoginBansTheAddress) {
  Start();
  // Debug output is switched on so that the search for the password below covers the debug
  // messages as well.
  journal::SetDebug(true);
  ::testing::internal::CaptureStdout();
  // Each attempt needs a new connection, since a failed login closes the session. The third
  // attempt is told of the ban in its reply; the fourth connection comes from the same address and
  // is closed without a greeting.
  std::string got = Run(R"PY(
for i in range(3):
    r = Raw(PLAIN)
    r.line()
    r.cmd("EHLO x")
    out(r.cmd("AUTH PLAIN " + plain("joe@example.org", "wrong")), "/", r.line())
r = Raw(PLAIN)
out(r.line())
)PY");
  std::string log = ::testing::internal::GetCapturedStdout();
  journal::SetDebug(false);
  EXPECT_EQ(got,
            "535 Incorrect authentication data / <closed>\n"
            "535 Incorrect authentication data / <closed>\n"
            "535 Incorrect authentication data. You have banned. / <closed>\n"
            "<closed>\n");
  EXPECT_NE(log.find("[Security] Client IP 127.0.0.1 banned."), std::string::npos) << log;
  EXPECT_NE(log.find("Incorrect authentication data (banned). Client IP: 127.0.0.1. Username: "
                     "joe@example.org"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("wrong"), std::string::npos) << log;  // no password in the log
}

TEST_F(SmtpServer, CredentialsNeverReachTheLog) {
  Start();
  journal::SetDebug(true);
  ::testing::internal::CaptureStdout();
  // The extra word makes the first command a syntax error. The second line is 11 + 200 * 36 + 1 +
  // 36 characters long and yields two more errors, one for the long line and one for its rest, so
  // the third error ends the session.
  std::string got = Run(R"PY(
secret = base64.b64encode(b"\0joe@example.org\0topsecret").decode()
r = Raw(PLAIN)
r.line()
r.cmd("EHLO x")
out(r.cmd("AUTH PLAIN " + secret + " extra"))
# A too-long line and its rest: neither is logged.
r.send("AUTH PLAIN " + secret * 200 + " " + secret + "\r\n")
ls = [r.line()]
while not ls[-1].endswith("<closed>"):
    ls.append(r.line())
out(" | ".join(ls))
)PY");
  std::string log = ::testing::internal::GetCapturedStdout();
  journal::SetDebug(false);
  EXPECT_EQ(got,
            "500 Syntax error.\n500 Syntax error. | 500 Syntax error. | 501 Too many syntax "
            "errors. | <closed>\n");
  // The verb is logged alone, with the newline right behind it: the arguments are cut off even
  // when the command is malformed.
  EXPECT_NE(log.find("SMTP_LINE: AUTH\n"), std::string::npos) << log;
  EXPECT_NE(log.find("SMTP_LINE: [ -= LONG LINE =- ]"), std::string::npos) << log;
  // The base64 text of the credentials without its padding. One search covers the first command,
  // the 200 repetitions and the tail of the long line.
  EXPECT_EQ(log.find("AGpvZUBleGFtcGxlLm9yZwB0b3BzZWNyZXQ"), std::string::npos) << log;
}

TEST_F(SmtpServer, CIDRRefusalIsNotCounted) {
  ASSERT_FALSE(cidr::SetEnabledForDom(ctx, "example.org", true));
  directory->groups["joe@example.org"] = {"office"};
  storage->pools["office"] = {"10.0.0.0/8"};
  Start();
  ::testing::internal::CaptureStdout();
  std::string got = Run(R"PY(
r = Raw(PLAIN)
r.line()
r.cmd("EHLO x")
out(r.cmd("AUTH PLAIN " + plain("joe@example.org", "secret")), "/", r.line())
)PY");
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, "535 Incorrect authentication data. You was blocked by cidr. / <closed>\n");
  EXPECT_NE(log.find("Incorrect authentication data (blocked by cidr). Client IP: 127.0.0.1. "
                     "Username: joe@example.org. Error: access not found"),
            std::string::npos)
      << log;
  // A refusal by address is no wrong password. Were it counted, a user with the right password
  // could be banned for connecting from the wrong network.
  EXPECT_EQ(db.Text(ctx, "select count(1)::text from failed_auth"), "0");
}

TEST_F(SmtpServer, RecipientVerdicts) {
  // The archived mailbox gets a password so that the directory knows it; its refusal then comes
  // from the storage. The alias "gone" leads to nothing but this mailbox, so it has no usable
  // target and is refused too.
  directory->passwords["archived@example.org"] = "x";
  directory->aliases["team@example.org"] = {"joe@example.org", "partner@remote.example"};
  directory->aliases["gone@example.org"] = {"archived@example.org"};
  storage->archived = {"archived@example.org"};
  Start();
  ::testing::internal::CaptureStdout();
  std::string got = Run(R"PY(
def rcpts(source, rcpts, login=False):
    r = Raw(PLAIN, source=source)
    r.line()
    r.cmd("EHLO client.example")
    if login:
        r.cmd("AUTH PLAIN " + plain("joe@example.org", "secret"))
    r.cmd("MAIL FROM:<sender@remote.example>")
    out(source, login, " / ".join(r.cmd("RCPT TO:" + x) for x in rcpts))
# An outside client (127.0.0.2 is no fully allowed host).
rcpts("127.0.0.2", ["<joe@example.org>", "<JOE@Example.org> NOTIFY=NEVER", "<team@example.org>",
                    "<archived@example.org>", "<gone@example.org>", "<nobody@example.org>",
                    "<calendars@example.org>", "<someone@remote.example>", "<@c.org>", "",
                    "<>"])
rcpts("127.0.0.1", ["<someone@remote.example>", "<team@example.org>"])
rcpts("127.0.0.2", ["<someone@remote.example>", "<team@example.org>"], login=True)
# A directory that cannot answer gives a temporary error, never "unknown".
rcpts("127.0.0.2", ["<joe@example.org>", "<down@example.org>"])
)PY");
  std::string log = ::testing::internal::GetCapturedStdout();
  // The replies stand in the order of the addresses. An empty argument is a 501, an address
  // without a local part a 510 and "<>" a 421, while the three unknown or archived mailboxes all
  // get the same 550, which does not tell the client which is which.
  EXPECT_EQ(got,
            "127.0.0.2 False 250 OK / 250 OK / 250 OK / 550 Unknown mailbox / 550 Unknown mailbox "
            "/ 550 Unknown mailbox / 250 OK / 554 Not open relay / 510 Bad address / 501 Syntax: "
            "RCPT TO:<address> / 421 Temporary error. Try again later\n"
            "127.0.0.1 False 250 OK / 250 OK\n"
            "127.0.0.2 True 250 OK / 250 OK\n"
            "127.0.0.2 False 250 OK / 421 Temporary error. Try again later\n");
  // The log keeps the recipient as the client wrote it, with its angle brackets, next to the
  // address, the HELO name and the sender.
  EXPECT_NE(log.find("Trying to use us as an open relay. IP(127.0.0.2) HELO(client.example) "
                     "FROM(sender@remote.example) TO(<someone@remote.example>)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Unknown mailbox. IP(127.0.0.2) HELO(client.example) "
                     "FROM(sender@remote.example) TO(<nobody@example.org>)"),
            std::string::npos)
      << log;
  // Log.ConnOpenClose is off: connections come and go unlogged.
  EXPECT_EQ(log.find("Incoming connection from"), std::string::npos) << log;
  EXPECT_EQ(log.find("Session finished."), std::string::npos) << log;
}

// What RCPT keeps of an alias: an outside client only the local mailboxes,
// a logged-in user and a fully allowed host every expansion; each final
// address remembers the alias it came from.
TEST_F(SmtpServer, AliasExpansionByKindOfClient) {
  directory->aliases["team@example.org"] = {"joe@example.org", "partner@remote.example"};
  // A socket pair gives the session a real descriptor without a listener. The far end can be
  // closed at once, as the test calls Rcpt directly and looks at the returned verdict and the
  // session's fields. The client address comes from the text handed to Conn.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close(fds[1]);
  auto made = session::Session::New(false, std::make_shared<Conn>(fds[0], "127.0.0.2:4000"),
                                    std::make_shared<const session::Options>(Options()));
  ASSERT_TRUE(made);
  auto& s = **made;
  using Set = std::set<std::string>;
  using Map = std::map<std::string, std::string>;
  // The mixed-case spelling finds the alias, and the map remembers it in lower case. The partner's
  // address is dropped without an error, since one local target is enough for acceptance.
  EXPECT_EQ(s.Rcpt(ctx, "<Team@example.org>"), session::ErrValidateOK);
  EXPECT_EQ(s.Recipients, Set{"joe@example.org"});
  EXPECT_EQ(s.recipient2alias, (Map{{"joe@example.org", "team@example.org"}}));
  // Set by hand in place of a real login. Recipients still holds joe from the first call; being a
  // set, it takes the same address again without a duplicate.
  s.Authenticated = true;
  EXPECT_EQ(s.Rcpt(ctx, "team@example.org"), session::ErrValidateOK);
  EXPECT_EQ(s.Recipients, (Set{"joe@example.org", "partner@remote.example"}));
  // Emptied so that the next check shows what the fully allowed host adds by itself. The alias map
  // is not emptied.
  s.Recipients.clear();
  s.Authenticated = false;
  // Changes the kind of client in place: the right to relay follows from this field at the time of
  // the call.
  s.SenderIP = "127.0.0.1";
  EXPECT_EQ(s.Rcpt(ctx, "team@example.org"), session::ErrValidateOK);
  EXPECT_EQ(s.Recipients, (Set{"joe@example.org", "partner@remote.example"}));
  EXPECT_EQ(s.recipient2alias, (Map{{"joe@example.org", "team@example.org"},
                                    {"partner@remote.example", "team@example.org"}}));
}

// The sender policy that DATA runs, as far as it does not ask the sender
// checks: each row a client and a MAIL FROM address.
TEST_F(SmtpServer, SenderPolicy) {
  struct Case {
    std::string ip;
    std::string login;  // the mailbox logged in to
    bool allowEmpty;
    std::string sender;
    // The verdict expected from DataSender, compared as an error value and not by its text.
    orvo::Error want;
    std::string stored;  // Sender afterwards
  };
  std::vector<Case> cases = {
      {"127.0.0.2", "", false, "", session::ErrValidateEmptyEmail, ""},
      {"127.0.0.1", "", false, "", session::ErrValidateEmptyEmail, ""},
      {"127.0.0.1", "", true, "", session::ErrValidateOK, "not-exist-sender@orvo.invalid"},
      {"127.0.0.2", "", true, "", session::ErrValidateEmptyEmail, ""},
      {"127.0.0.2", "", false, "a b@c.org", session::ErrValidateEmailInvalid, "a b@c.org"},
      {"127.0.0.2", "joe@example.org", false, "Joe@Example.org", session::ErrValidateOK,
       "joe@example.org"},
      {"127.0.0.2", "joe@example.org", false, "ann@example.org",
       session::ErrValidateEmailNotOwnedByUser, "ann@example.org"},
      {"127.0.0.2", "joe@example.org", false, "x@remote.example",
       session::ErrValidateEmailNotOwnedByUser, "x@remote.example"},
      {"127.0.0.1", "", false, "joe@example.org", session::ErrValidateOK, "joe@example.org"},
      {"127.0.0.2", "", false, "joe@example.org", session::ErrValidateAuthRequired,
       "joe@example.org"},
      {"127.0.0.2", "", false, "X@Remote.example", session::ErrValidateOK, "x@remote.example"},
  };
  for (const auto& c : cases) {
    // The setting is global, so each row sets it anew and does not inherit the value of the row
    // before.
    S->SMTP.Access.AllowEmptySenderForFullAllowedHosts.Set(c.allowEmpty);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    auto made = session::Session::New(false, std::make_shared<Conn>(fds[0], c.ip + ":4000"),
                                      std::make_shared<const session::Options>(Options()));
    ASSERT_TRUE(made);
    auto& s = **made;
    // The two fields go together: the flag says that there is a login, the id says whose mailbox
    // the sender is compared with.
    if (!c.login.empty()) {
      s.Authenticated = true;
      s.SetAuthID(c.login);
    }
    // MAIL accepts every sender in the table, even the empty one and the one with a blank. The
    // policy is applied later by DataSender, so a bad sender is not yet refused at this point.
    ASSERT_EQ(s.Mail(ctx, c.sender), session::ErrValidateOK) << c.sender;
    EXPECT_EQ(s.DataSender(ctx), c.want) << c.ip << " " << c.login << " " << c.sender;
    EXPECT_EQ(s.Sender, c.stored) << c.sender;
  }
}

// The watcher reads the logged-in user while the command loop logs in:
// under ThreadSanitizer this shows that the read is safe.
TEST_F(SmtpServer, RenamingClosesTheLoggedInSession) {
  Start();
  // The script creates this file after it has read the 235 reply, which tells the other thread
  // that the login is complete. Marking the mailbox earlier would make the login itself fail.
  auto ready = dir.path() / "ready";
  std::jthread mark([&] {
    // Looks for the file every 10 ms. The 60-second limit keeps the thread, and the join below,
    // from hanging if the script fails before it creates the file.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !std::filesystem::exists(ready) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(sdb::AddMailboxRename(ctx, "joe@example.org"));
  });
  ::testing::internal::CaptureStdout();
  // After the login the client sends nothing and waits in a read. The watcher asks about the
  // mailbox every 500 ms, so the close comes at the first look after the mark is set.
  std::string got = Run("READY = '" + ready.string() + "'\n" + R"PY(
r = Raw(PLAIN)
r.line()
r.cmd("EHLO x")
out(r.cmd("AUTH PLAIN " + plain("joe@example.org", "secret")))
open(READY, "w").close()
out(r.line())
)PY");
  mark.join();
  std::string log = ::testing::internal::GetCapturedStdout();
  // The client sees the connection close with no reply before it; the reason is found in the log
  // alone.
  EXPECT_EQ(got, "235 Authentication successful\n<closed>\n");
  EXPECT_NE(log.find("Session closed because of renaming."), std::string::npos) << log;

  // A login to a mailbox that is being renamed is refused.
  EXPECT_EQ(Run(R"PY(
r = Raw(PLAIN)
r.line()
r.cmd("EHLO x")
out(r.cmd("AUTH PLAIN " + plain("joe@example.org", "secret")), "/", r.line())
)PY"),
            "500 Mailbox rename in process. / <closed>\n");
  // Needed because the mark stays set through both logins above; the refusal of the second one
  // depends on it.
  ASSERT_FALSE(sdb::RemoveMailboxRename(ctx, "joe@example.org"));
}

TEST_F(SmtpServer, ClientLimitAndTimeLimits) {
  // The two limits differ so that they can be told apart: a silent client meets the 1-second line
  // time-out and gets a 421, a busy one meets the 3-second session limit and gets no reply.
  auto o = Options();
  o.ReadTimeout = 1s;
  o.SessionLimit = 3s;
  // Load passes this number to each listener separately, so one client on the plain port does not
  // use up the slot of the TLS port.
  S->SMTP.MaxClients.Set(1);
  S->Log.ConnOpenClose.Set(true);
  Start(o);
  ::testing::internal::CaptureStdout();
  // The first client must hold its slot while the second connects, so it is retried until it is
  // greeted, up to 200 times with 50 ms pauses. On the TLS port the refusal may surface as a
  // failed handshake, which the script also prints as "<closed>". The steady NOOPs at the end keep
  // the line time-out from firing, which leaves the session limit to close the connection.
  EXPECT_EQ(Run(R"PY(
# One client per listener: the second of each gets no greeting.
for port, tls in [(PLAIN, False), (TLS, True)]:
    for i in range(200):
        a = Raw(port, tls)
        if a.line() != "<closed>":
            break
        time.sleep(0.05)
    b = Raw(port, tls) if not tls else None
    if tls:
        try:
            b = Raw(port, tls)
            out(b.line())
        except (ssl.SSLError, OSError):
            out("<closed>")
    else:
        out(b.line())
    # A silent client is told and disconnected.
    out(a.line(), "/", a.line())
# A chatty client is disconnected at the session limit, without a reply.
# (The slot of the last client comes back just after its socket closed.)
for i in range(200):
    c = Raw(PLAIN)
    if c.line() != "<closed>":
        break
    time.sleep(0.05)
while True:
    c.send("NOOP\r\n")
    l = c.line()
    if l != "250 OK":
        break
out(l)
)PY"),
            "<closed>\n"
            "421 Error: timeout exceeded / <closed>\n"
            "<closed>\n"
            "421 Error: timeout exceeded / <closed>\n"
            "<closed>\n");
  std::string log = ::testing::internal::GetCapturedStdout();
  // With Log.ConnOpenClose on, both ends of a session are logged, and a refused client leaves a
  // line too.
  EXPECT_NE(log.find("Incoming connection from 127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("Session finished."), std::string::npos) << log;
  EXPECT_NE(log.find("too many connections"), std::string::npos) << log;
}

// A transaction takes at most SMTP.RecipientLimit recipients (1000 unless
// set), refused ones counted; beyond them RCPT is answered 452 and the
// client sends the rest in the next transaction.
TEST_F(SmtpServer, RecipientLimit) {
  Start();
  const std::string script = R"PY(
r = Raw(PLAIN)
r.line()
r.cmd("EHLO x")
r.cmd("MAIL FROM:<a@b.org>")
r.send("".join("RCPT TO:<%s>\r\n" % a for a in RCPTS))
got = {}
for a in RCPTS:
    reply = r.reply()
    got[reply] = got.get(reply, 0) + 1
out(sorted(got.items()))
out(r.cmd("RSET"), "/", r.cmd("MAIL FROM:<a@b.org>"), "/", r.cmd("RCPT TO:<last@remote.example>"))
)PY";
  // One address more than the default limit: 1000 are accepted and the last one gets the 452.
  EXPECT_EQ(Run("RCPTS = ['u%d@remote.example' % i for i in range(1001)]\n" + script),
            "[('250 OK', 1000), ('452 Too many recipients', 1)]\n250 OK / 250 OK / 250 OK\n");
  // With a limit of 3 the unknown mailbox takes the first place, joe and u the other two, so v and
  // w are turned away. The result is two acceptances, not three, because the refused address
  // counts. The running server uses the new limit without a restart.
  S->SMTP.RecipientLimit.Set(3);
  EXPECT_EQ(Run("RCPTS = ['nobody@example.org', 'joe@example.org', 'u@remote.example', "
                "'v@remote.example', 'w@remote.example']\n" +
                script),
            "[('250 OK', 2), ('452 Too many recipients', 2), ('550 Unknown mailbox', 1)]\n"
            "250 OK / 250 OK / 250 OK\n");
}

// A client that pipelines commands and never reads the replies is closed
// once it has taken no byte of them for the line time-out, and its slot is
// free again.
TEST_F(SmtpServer, AClientThatNeverReadsLosesItsSlot) {
  auto o = Options();
  // Shorter than usual, so that the wait for a client that takes no reply ends soon. With a single
  // slot, a greeting for the next client proves that the first one's slot was freed.
  o.ReadTimeout = 2s;
  S->SMTP.MaxClients.Set(1);
  Start(o, false);
  // The small receive buffer is set before connecting so that unread replies fill the connection
  // quickly. Each chunk is 60000 bytes of NOOPs and the greeting is read byte by byte, so nothing
  // after it is consumed. While the server is stuck on its replies select reports no room and the
  // loop goes on; once the server closes, a send fails and the state becomes "closed".
  EXPECT_EQ(Run(R"PY(
import select
def greeted():
    # The slot of the last client comes back just after its socket closed.
    for i in range(400):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", PLAIN))
        s.settimeout(30)
        got = b""
        while not got.endswith(b"\n"):
            b = s.recv(1)
            if not b:
                break
            got += b
        if got.startswith(b"220 "):
            return s
        s.close()
        time.sleep(0.05)
    return None
s = greeted()
s.setblocking(False)
chunk = b"NOOP\r\n" * 10000
until = time.monotonic() + 240
state = "still open"
while time.monotonic() < until:
    _, w, _ = select.select([], [s], [], 1)
    if not w:
        continue
    try:
        s.send(chunk)
    except (BrokenPipeError, ConnectionResetError):
        state = "closed"
        break
out(state)
out("the next client is greeted" if greeted() else "no slot")
)PY"),
            "closed\nthe next client is greeted\n");
}

TEST_F(SmtpServer, IPv6ClientAddress) {
  S->SMTP.ListenIP.Set("::1");
  S->Log.ConnOpenClose.Set(true);
  // Without a certificate pair Load starts the plain listener alone, so no TLS port has to be
  // chosen.
  S->TransportEnc.SslCert.Set((dir.path() / "none.pem").string());
  plain = testsupport::FreePort();
  S->SMTP.PlainListenPort.Set(plain);
  engine = std::make_unique<Engine>(Options());
  auto [c, cancel] = common::WithCancel(ctx);
  // Handed to the fixture, since the listener runs until this context is cancelled and the local
  // variable ends with the test.
  cancel_ = cancel;
  ASSERT_FALSE(engine->Load(c));
  ::testing::internal::CaptureStdout();
  // Load returns before its task has necessarily opened the port, so a refused connection is tried
  // again, up to 100 times with 50 ms pauses.
  std::string got = Run(R"PY(
for i in range(100):
    try:
        r = Raw(PLAIN, host="::1")
        break
    except ConnectionRefusedError:
        time.sleep(0.05)
out(r.line())
r.cmd("EHLO x")
out(r.cmd("MAIL FROM:<a@b.org>"), "/", r.cmd("RCPT TO:<someone@remote.example>"))
)PY");
  std::string log = ::testing::internal::GetCapturedStdout();
  // ::1 is a fully allowed host: it may relay.
  EXPECT_EQ(got, "220 mx.example.org ESMTP\n250 OK / 250 OK\n");
  // The newline in the search text shows that the address is logged bare, with neither brackets
  // nor a port behind it.
  EXPECT_NE(log.find("Incoming connection from ::1\n"), std::string::npos) << log;

  // The client port as the session reads it from the address text.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close(fds[1]);
  // An IPv6 address contains colons itself, so the port must be split off behind the bracket:
  // "[::1]:2525" gives the address ::1 and the port 2525.
  auto s = session::Session::New(false, std::make_shared<Conn>(fds[0], "[::1]:2525"),
                                 std::make_shared<const session::Options>(Options()));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->SenderIP, "::1");
  EXPECT_EQ((*s)->SenderPort, 2525);
  // The session id that appears with the log lines has a fixed length of 32 characters.
  EXPECT_EQ((*s)->Sid.size(), 32u);
}

}  // namespace
}  // namespace orvo::engines::mail::smtp
