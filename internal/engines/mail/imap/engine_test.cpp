// The IMAP server end to end on real sockets, with python3's imaplib and
// raw sockets, openssl s_client, mutt and mbsync as clients. Bans and the
// CIDR switch live in the settings database of the test run; the user
// directory, the storage and the mailbox layer are small in-process
// stand-ins.
#include "internal/engines/mail/imap/engine.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "internal/common/journal/journal.h"
#include "internal/engines/mail/extensions/cidr_access/cidr_access.h"
#include "internal/engines/mail/extensions/cidr_access/test_stand_ins.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"
#include "internal/settings_v2/settings.h"
#include "tests/testsupport/net.h"
#include "tests/testsupport/python.h"

namespace orvo::engines::mail::imap {
namespace {

namespace journal = common::journal;
namespace sdb = plugins::settingsdb;
namespace cidr = extensions::cidr_access;
using common::Context;
using settings_v2::S;
using Items = std::vector<std::string>;
using namespace std::chrono_literals;

// The one error that the folder and message methods below return when no test depends on their
// result. It is a real error value, so a command that reaches such a method fails instead of
// seeming to succeed with empty data.
const orvo::Error kNotUsed = orvo::NewError("not used");

// The mailbox layer as a session sees it before any folder is selected.
class Mailbox : public session::MBox {
 public:
  // Keeps a reference to the fixture's counter, not a copy, so the fixture must outlive every
  // mailbox. TearDown sees to that by waiting for the engine to exit before the fixture goes away.
  explicit Mailbox(std::atomic<int>& closed) : closed_(closed) {}
  orvo::Error Close(const Context&) override {
    // Counts calls, not mailboxes: closing the same mailbox twice adds two, so the exact count
    // expected in the first test would also expose a double close.
    closed_++;
    return {};
  }
  std::shared_ptr<types::ImapFolder> Selected() const override { return nullptr; }
  // Fails to match the null folder above. The first test still expects NOOP after a login to
  // answer OK, so this error must not surface as a failed NOOP.
  orvo::Result<types::ImapMboxInfo> SelectedNoop(const Context&) override {
    return Fail(orvo::NewError("no folder selected"));
  }
  // The folder commands are shown against the real mailbox layer (mbox
  // tests and the app tests); here they are not used.
  orvo::Result<types::ImapMboxInfo> SelectFolder(const Context&, const std::string&,
                                                 bool) override {
    return Fail(kNotUsed);
  }
  orvo::Result<types::ImapMboxInfo> ExamineFolder(const Context&, const std::string&) override {
    return Fail(kNotUsed);
  }
  orvo::Error AddFolder(const Context&, const std::string&) override { return kNotUsed; }
  orvo::Error RemoveFolder(const Context&, const std::string&) override { return kNotUsed; }
  orvo::Error RenameFolder(const Context&, const std::string&, const std::string&) override {
    return kNotUsed;
  }
  orvo::Error SubscribeFolder(const Context&, const std::string&) override { return kNotUsed; }
  orvo::Error UnsubscribeFolder(const Context&, const std::string&) override { return kNotUsed; }
  orvo::Result<std::vector<mbox::ListRow>> ListFolders(const Context&, const std::string&,
                                                       const std::string&) override {
    return Fail(kNotUsed);
  }
  orvo::Result<std::vector<mbox::ListRow>> ListSubscribedFolders(const Context&, const std::string&,
                                                                 const std::string&) override {
    return Fail(kNotUsed);
  }
  orvo::Result<types::ImapMboxInfo> FolderStatus(const Context&, const std::string&,
                                                 const std::vector<std::string>&) override {
    return Fail(kNotUsed);
  }
  std::shared_ptr<types::ImapFolder> Inbox() const override { return nullptr; }
  void ClearSelected() override {}
  std::string NormalizeFolderName(const std::string& name) const override { return name; }
  orvo::Result<std::optional<types::ImapMboxInfo>> AppendMessage(const Context&, const std::string&,
                                                                 const std::string&,
                                                                 const std::string&,
                                                                 const std::string&) override {
    return Fail(kNotUsed);
  }
  orvo::Result<std::vector<std::uint64_t>> ExpungeMessages(const Context&) override {
    return Fail(kNotUsed);
  }
  orvo::Error Copy(const Context&, const std::string&, const std::string&, bool) override {
    return kNotUsed;
  }
  // No quota.
  orvo::Result<std::int64_t> GetQuota(const Context&) override { return 0; }
  // Fails although the GETQUOTAROOT test gets as far as asking for a quota. With GetQuota at 0 the
  // expected answer is an empty resource list, "()", and a tagged OK, so a usage error must not
  // reach the client in that case.
  orvo::Result<std::int64_t> MbUsage(const Context&) override { return Fail(kNotUsed); }
  orvo::Result<types::ImapSearchIter> Search(const Context&, const std::string&, const std::string&,
                                             bool) override {
    return Fail(kNotUsed);
  }
  orvo::Result<types::ImapFetchIter> Fetch(const Context&, const std::string&, const std::string&,
                                           bool) override {
    return Fail(kNotUsed);
  }
  orvo::Result<types::ImapStoreFlagsIter> Store(const Context&, const std::string&,
                                                const std::string&, const std::string&, bool,
                                                bool) override {
    return Fail(kNotUsed);
  }

 private:
  std::atomic<int>& closed_;
};

// Raw-socket helpers of the Python scripts: lines as the server sends
// them, TLS without certificate checks.
constexpr std::string_view kPyHelpers = R"PY(
import socket, ssl, sys, imaplib, base64
def ctx():
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    c.check_hostname = False
    c.verify_mode = ssl.CERT_NONE
    return c
class Raw:
    def __init__(self, port, tls=False):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=30)
        if tls:
            self.s = ctx().wrap_socket(self.s)
        self.buf = b""
    def send(self, data):
        self.s.sendall(data if isinstance(data, bytes) else data.encode())
    def line(self):
        while b"\r\n" not in self.buf:
            try:
                got = self.s.recv(65536)
            except (ConnectionResetError, ssl.SSLError, OSError):
                got = b""
            if not got:
                rest, self.buf = self.buf, b""
                return rest.decode() + "<closed>"
            self.buf += got
        l, self.buf = self.buf.split(b"\r\n", 1)
        return l.decode()
    def starttls(self):
        self.s = ctx().wrap_socket(self.s)
def out(*a):
    print(*a, flush=True)
)PY";

// Builds one script from the helpers, the two port numbers and the test's body, in that order,
// since the body uses names from both. Ports 1430 and 9930 give the lines "PLAIN = 1430" and "TLS
// = 9930". The body runs at the top level of the script, so its statements must start in the first
// column.
std::string Py(int plain, int tls, std::string_view body) {
  return std::string(kPyHelpers) + "PLAIN = " + std::to_string(plain) +
         "\nTLS = " + std::to_string(tls) + "\n" + std::string(body);
}

class ImapServer : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_v2::Init();
    journal::SetTargetType(1);
    // Writes cert.pem and key.pem, which the settings below point to. A failure here skips the
    // test body but still runs TearDown, which is why Stop must cope with an engine that was never
    // made.
    ASSERT_TRUE(testsupport::SelfSignedCert(dir.path().string()));
    // Kept as a member because mutt and mbsync need the path too: they check the server's
    // certificate, and a self-signed one passes only if they are told about it.
    cert = (dir.path() / "cert.pem").string();
    S->TransportEnc.SslCert.Set(cert);
    S->TransportEnc.SslKey.Set((dir.path() / "key.pem").string());
    S->TransportEnc.TLSMinVer.Set("1.2");
    S->IMAP.ListenIP.Set("127.0.0.1");
    // Leaves ample room, so that the limit does not disturb the other tests.
    // SessionEndsAndTheClientLimit lowers it to 2 before it starts the engine.
    S->IMAP.MaxClients.Set(20);
    S->IMAP.PathSep.Set(".");
    S->Auth.MasterUserSep.Set("*");
    S->Auth.Security.Enable.Set(true);
    S->Auth.Security.MaxFailedAuthAttempts.Set(3);
    S->Auth.Security.FailedAuthLookupMinutes.Set(60);
    S->Auth.Security.BanTimeMinutes.Set(30);
    // Counted in mebibytes: the literal test has 1048576 bytes accepted and 1048577 refused.
    S->Srv.MsgSizeLimit.Set(1);

    db = sdb::pgsql::testing::OpenFresh(ctx);
    // Publishes the fresh database through a process-wide pointer, which TearDown sets back to
    // null so that the next test does not find this one's plugin.
    sdb::Settings.store(db.plugin);
    standIns = std::make_unique<cidr::testing::StandIns>(Items{"example.org"});
    storage = standIns->storage;
    directory = standIns->directory;
    directory->passwords = {{"joe@example.org", "secret"}, {"ann@example.org", "p~?~?>"}};
  }
  void TearDown() override {
    Stop();
    standIns.reset();
    sdb::Settings.store(nullptr);
  }

  // Returns a fresh value each time, so a test can change one option, such as ReadTimeout, and
  // hand the result to Start(o) without affecting the others.
  session::Options Options() {
    session::Options o;
    o.Auth = auth::DirectoryAuth;
    o.FindUser = auth::DirectoryFindUser;
    // Makes a new mailbox for each call, and all of them report to the fixture's closed counter.
    // The lambda captures this, so it must not be called once the fixture is gone.
    o.NewMBox = [this](const Context&,
                       const std::string&) -> orvo::Result<std::shared_ptr<session::MBox>> {
      return std::make_shared<Mailbox>(closed);
    };
    return o;
  }
  // Starts the engine on two free ports. A port that another process of the
  // test run takes between the look and the bind is told by the greeting:
  // the engine is started again on other ports.
  void Start(const session::Options& o) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      plain = testsupport::FreePort();
      tls = testsupport::FreePort();
      // The two listeners cannot share a port. Drawing the same number twice uses up one of the
      // ten attempts but starts nothing.
      if (plain == tls) continue;
      S->IMAP.PlainListenPort.Set(plain);
      S->IMAP.SslListenPort.Set(tls);
      engine = std::make_unique<Engine>(o);
      // Each attempt needs its own cancellable context, since one that Stop has cancelled stays
      // cancelled. The function is stored because Stop is what ends the engine later.
      auto [c, cancel] = common::WithCancel(ctx);
      cancel_ = cancel;
      ASSERT_FALSE(engine->Load(c));
      // Compares only the part that both greetings share. The rest differs by port and settings:
      // the plain port goes on with STARTTLS, perhaps LOGINDISABLED too, and the TLS port with the
      // AUTH mechanisms. These two probes never log in, so they add nothing to the closed counter.
      if (Greeting(plain, false).starts_with("* OK [CAPABILITY IMAP4rev1 ID") &&
          Greeting(tls, true).starts_with("* OK [CAPABILITY IMAP4rev1 ID"))
        return;
      // Releases whatever the failed attempt did bind before new ports are chosen.
      Stop();
    }
    FAIL() << "the engine found no free ports";
  }
  // The first line a client of the port reads, over TLS when tls is set.
  static std::string Greeting(int port, bool tls) {
    int fd = testsupport::Dial(port);
    // An empty result never matches the prefix that Start looks for, so a port that nobody listens
    // on counts as a failed attempt.
    if (fd < 0) return {};
    // Limits each wait for data to ten seconds. The port may belong to another process that
    // accepts the connection and says nothing. The TLS reads go through the same socket, so the
    // limit covers the handshake as well.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A client context made this way does not verify the peer unless asked to, so the self-signed
    // certificate is accepted.
    SSL_CTX* sctx = tls ? SSL_CTX_new(TLS_client_method()) : nullptr;
    SSL* ssl = sctx ? SSL_new(sctx) : nullptr;
    if (ssl) {
      SSL_set_fd(ssl, fd);
      // With ssl back at null and tls set, the loop below does not run. A failed handshake
      // therefore gives an empty line and never falls back to reading plaintext.
      if (SSL_connect(ssl) != 1) {
        SSL_free(ssl);
        ssl = nullptr;
      }
    }
    std::string line;
    char c;
    // Reads byte by byte up to the newline, which is dropped while the carriage return before it
    // stays; the prefix check does not mind. The cap of 512 bytes ends the loop if the peer never
    // sends a newline.
    while ((!tls || ssl) && line.size() < 512) {
      int n = ssl ? SSL_read(ssl, &c, 1) : static_cast<int>(recv(fd, &c, 1, 0));
      if (n <= 0 || c == '\n') break;
      line += c;
    }
    if (ssl) SSL_free(ssl);
    if (sctx) SSL_CTX_free(sctx);
    // Needed after SSL_free as well, since SSL_set_fd leaves the descriptor in the caller's hands.
    close(fd);
    return line;
  }
  void Start() { Start(Options()); }
  // May be called repeatedly: after the first call engine is null and nothing happens. The order
  // matters, as WaitExit would wait on a running server without the cancel, and the engine must
  // not be destroyed while sessions are still in it.
  void Stop() {
    if (!engine) return;
    cancel_();
    engine->WaitExit();
    engine.reset();
  }
  // Uses the ports of the latest Start, so it makes sense only after one. Before that both are 0.
  std::string Run(std::string_view body) { return testsupport::RunPython(Py(plain, tls, body)); }

  Context ctx = Context::Background();
  testsupport::TempDir dir;
  std::string cert;
  int plain = 0, tls = 0;
  sdb::pgsql::testing::Opened db;
  std::unique_ptr<cidr::testing::StandIns> standIns;
  std::shared_ptr<cidr::testing::Storage> storage;
  std::shared_ptr<cidr::testing::Directory> directory;
  // Declared ahead of engine, so it is destroyed after it and the mailboxes never count into a
  // dead variable.
  std::atomic<int> closed{0};
  std::unique_ptr<Engine> engine;
  common::CancelFunc cancel_;
};

// Follows the capability list through its states. The AUTH mechanisms appear only over TLS and
// before the login; QUOTA and NAMESPACE replace them afterwards. A plaintext login works here
// because NeedTLS is not switched on, and STARTTLS is still offered after it.
TEST_F(ImapServer, CapabilitiesPerStateAndTheConnectionCommands) {
  Start();
  std::string got = Run(R"PY(
m = imaplib.IMAP4("127.0.0.1", PLAIN)
out(m.welcome.decode())
out("plain", m.capability()[1][0].decode())
m.starttls(ssl_context=ctx())
out("starttls", m.capability()[1][0].decode())
out(m.login("joe@example.org", "secret"))
out("login", m.capability()[1][0].decode())
out(m.xatom("ID", '("name" "imaplib")'), m.untagged_responses.get("ID"))
out(m.namespace())
out(m.noop())
out(m.logout())
t = imaplib.IMAP4_SSL("127.0.0.1", TLS, ssl_context=ctx())
out(t.welcome.decode())
t.login("joe@example.org", "secret")
out("tls login", t.capability()[1][0].decode())
out(t.xatom("ID", "NIL"), t.untagged_responses.get("ID"))
p = imaplib.IMAP4("127.0.0.1", PLAIN)
p.login("joe@example.org", "secret")
out("plain login", p.capability()[1][0].decode())
)PY");
  std::string id =
      "[b'(\"name\" \"Orvo\" \"version\" \"\" \"vendor\" \"Orvo\" \"support-url\" "
      "\"https://orvo.org/support\")']";
  EXPECT_EQ(got,
            "* OK [CAPABILITY IMAP4rev1 ID STARTTLS]\n"
            "plain IMAP4rev1 ID STARTTLS\n"
            "starttls IMAP4rev1 ID AUTH=PLAIN AUTH=LOGIN UTF8=USER\n"
            "('OK', [b'Logged in.'])\n"
            "login IMAP4rev1 ID QUOTA NAMESPACE\n"
            "('OK', [b'ID command completed']) " +
                id +
                "\n"
                "('OK', [b'((\"\" \".\")) NIL NIL'])\n"
                "('OK', [b'NOOP completed'])\n"
                "('BYE', [b'Logging out'])\n"
                "* OK [CAPABILITY IMAP4rev1 ID AUTH=PLAIN AUTH=LOGIN UTF8=USER]\n"
                "tls login IMAP4rev1 ID QUOTA NAMESPACE\n"
                "('OK', [b'ID command completed']) " +
                id +
                "\n"
                "plain login IMAP4rev1 ID QUOTA NAMESPACE STARTTLS\n");
  // Two of the three clients never log out, so their mailboxes are sure to be closed only once the
  // engine has exited. The three are m, t and p, one login each.
  Stop();
  EXPECT_EQ(closed.load(), 3);  // every session closed its mailbox
}

TEST_F(ImapServer, GatesPlaintextRefusalAndTheConfiguredSeparator) {
  S->Auth.NeedTLS.Set(true);
  S->IMAP.PathSep.Set("/");
  Start();
  // The refused LOGIN and AUTHENTICATE answer with an untagged and a tagged line, hence the extra
  // read for b and c. In the last round the reads lag behind: after j, k and l are sent, three
  // lines have been read, ending with "k OK", and the final loop collects the three lines of l.
  EXPECT_EQ(Run(R"PY(
r = Raw(PLAIN)
out(r.line())
for cmd in ["a NAMESPACE", "b LOGIN joe@example.org secret", "c AUTHENTICATE PLAIN",
            "d FETCH 1 FLAGS", "e bogus", "f NOOP", "g STARTTLS"]:
    r.send(cmd + "\r\n")
    out(r.line())
    if cmd[0] in "bc":
        out(r.line())
r.starttls()
for cmd in ["h STARTTLS", "i LOGIN joe@example.org secret"]:
    r.send(cmd + "\r\n")
    out(r.line())
out(r.line())
for cmd in ["j LOGIN joe@example.org secret", "k NAMESPACE", "l GETQUOTAROOT INBOX"]:
    r.send(cmd + "\r\n")
    out(r.line())
for _ in range(3):
    out(r.line())
)PY"),
            "* OK [CAPABILITY IMAP4rev1 ID STARTTLS LOGINDISABLED]\n"
            "a BAD Error in IMAP command\n"
            "* BAD Plaintext authentication not allowed without SSL/TLS\n"
            "b NO Plaintext authentication not allowed without SSL/TLS\n"
            "* BAD Plaintext authentication not allowed without SSL/TLS\n"
            "c NO Plaintext authentication not allowed without SSL/TLS\n"
            "d NO mailbox selected\n"
            "e BAD Error in IMAP command\n"
            "f OK NOOP completed\n"
            "g OK Begin TLS negotiation now\n"
            "h BAD Error in IMAP command\n"
            "* CAPABILITY IMAP4rev1 ID QUOTA NAMESPACE\n"
            "i OK Logged in.\n"
            "j BAD Error in IMAP command\n"
            "* NAMESPACE ((\"\" \"/\")) NIL NIL\n"
            "k OK NAMESPACE command completed\n"
            "* QUOTAROOT INBOX \"User quota\"\n"
            "* QUOTA \"User quota\" ()\n"
            "l OK GETQUOTAROOT completed.\n");
}

TEST_F(ImapServer, LiteralsAreBoundedBeforeTheyAreAskedFor) {
  Start();
  // A refused literal gets its answer in place of the "+" line, so the client sends no data and
  // the next command is read in step. The 23-digit size exceeds 64 bits and must be refused, not
  // wrapped to a small number. The NOOP at the end shows that the overlong LOGIN line was consumed
  // whole: leftover x characters would have spoiled it.
  EXPECT_EQ(Run(R"PY(
r = Raw(PLAIN)
r.line()
r.send("a LOGIN {15}\r\n")
out(r.line())
r.send("joe@example.org {6}\r\n")
out(r.line())
r.send("secret\r\n")
out(r.line(), "/", r.line())
r.send("b APPEND INBOX {5}\r\n")
out(r.line())
r.send("12345\r\n")
out(r.line())
r.send("c APPEND INBOX {1048577}\r\n")
out(r.line())
r.send("d APPEND INBOX {1048576}\r\n")
out(r.line())
u = Raw(PLAIN)
u.line()
u.send("a LOGIN {99999999999}\r\n")
out(u.line())
u.send("b LOGIN {4097}\r\n")
out(u.line())
u.send("c LOGIN {99999999999999999999999}\r\n")
out(u.line())
u.send("d LOGIN " + "x" * 5000 + " secret\r\n")
out(u.line())
u.send("e NOOP\r\n")
out(u.line())
)PY"),
            "+ Ready for literal data\n"
            "+ Ready for literal data\n"
            "* CAPABILITY IMAP4rev1 ID QUOTA NAMESPACE STARTTLS / a OK Logged in.\n"
            "+ Ready for literal data\n"
            "b BAD Error in IMAP command\n"
            "c NO [CANNOT] Message size limit exceeded\n"
            "+ Ready for literal data\n"
            "a BAD Error in IMAP command\n"
            "b BAD Error in IMAP command\n"
            "c BAD Error in IMAP command\n"
            "d BAD Error in IMAP command\n"
            "e OK NOOP completed\n");
}

// Initial responses on the command line are not taken: the server still prompts for each part. The
// last four exchanges lack a leading NUL, cancel, or break the padding. They outnumber the three
// failures that ban, yet no answer mentions a ban, so malformed replies do not count as failed
// logins.
TEST_F(ImapServer, AuthenticatePlainAndLogin) {
  Start();
  // ann's password gives '-' or '_' only in the URL-safe alphabet.
  EXPECT_EQ(Run(R"PY(
def plain(user, pw, urlsafe=False):
    enc = base64.urlsafe_b64encode if urlsafe else base64.b64encode
    return enc(b"\0" + user.encode() + b"\0" + pw.encode()).decode()
def session(lines):
    r = Raw(PLAIN)
    r.line()
    res = []
    for l in lines:
        r.send(l + "\r\n")
        res.append(r.line())
    while not res[-1].startswith(("a ", "<closed>")):
        res.append(r.line())
    out(" | ".join(res))
    return r
session(["a AUTHENTICATE plain", plain("joe@example.org", "secret")])
session(["a AUTHENTICATE PLAIN", plain("ann@example.org", "p~?~?>", True)])
session(["a AUTHENTICATE LOGIN", base64.b64encode(b"joe@example.org").decode(),
         base64.b64encode(b"secret").decode()])
session(["a AUTHENTICATE LOGIN AGpvZQ==", base64.b64encode(b"joe@example.org").decode(),
         base64.b64encode(b"secret").decode()])
r = session(["a AUTHENTICATE CRAM-MD5"])
r.send("b AUTHENTICATE PLAIN AGpvZUBleGFtcGxlLm9yZwBzZWNyZXQ=\r\n")
out(r.line())
session(["a AUTHENTICATE PLAIN", base64.b64encode(b"joe@example.org\0secret").decode()])
session(["a AUTHENTICATE PLAIN", "*"])
session(["a AUTHENTICATE PLAIN", "="])
session(["a AUTHENTICATE PLAIN", plain("joe@example.org", "secret").rstrip("=")])
)PY"),
            "+  | * CAPABILITY IMAP4rev1 ID QUOTA NAMESPACE STARTTLS | a OK Logged in.\n"
            "+  | * CAPABILITY IMAP4rev1 ID QUOTA NAMESPACE STARTTLS | a OK Logged in.\n"
            "+ VXNlcm5hbWU6 | + UGFzc3dvcmQ6 | * CAPABILITY IMAP4rev1 ID QUOTA NAMESPACE "
            "STARTTLS | a OK Logged in.\n"
            "+ VXNlcm5hbWU6 | + UGFzc3dvcmQ6 | * CAPABILITY IMAP4rev1 ID QUOTA NAMESPACE "
            "STARTTLS | a OK Logged in.\n"
            "a NO CRAM-MD5 authentication mechanism not supported. Use PLAIN or LOGIN.\n"
            "+ \n"
            "+  | a NO Authentication failed.\n"
            "+  | a NO Authentication failed.\n"
            "+  | a NO Authentication failed.\n"
            "+  | a NO Authentication failed.\n");
}

TEST_F(ImapServer, TheThirdFailedLoginBansTheAddress) {
  Start();
  ::testing::internal::CaptureStdout();
  // Every failed login also ends its connection, so each round dials again. The fourth client
  // sends nothing and reads "<closed>" at once, which shows that a banned address is turned away
  // before the greeting.
  std::string got = Run(R"PY(
for i in range(3):
    r = Raw(PLAIN)
    r.line()
    r.send("a LOGIN joe@example.org wrong\r\n")
    out(r.line(), "/", r.line())
r = Raw(PLAIN)
out(r.line())
)PY");
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(got,
            "a NO Authentication failed. / <closed>\n"
            "a NO Authentication failed. / <closed>\n"
            "a NO Authentication failed. You have banned. / <closed>\n"
            "<closed>\n");
  EXPECT_NE(log.find("[Security] Client IP 127.0.0.1 banned."), std::string::npos) << log;
  EXPECT_NE(log.find("Incorrect authentication data (banned). Client IP: 127.0.0.1. Username: "
                     "joe@example.org"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("wrong"), std::string::npos) << log;  // no password in the log
}

TEST_F(ImapServer, CIDRPolicyRefusesLoginsFromOutsideTheGroupsPools) {
  // Needs the database opened in SetUp, since the switch is stored there. A returned error counts
  // as true, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(cidr::SetEnabledForDom(ctx, "example.org", true));
  directory->groups["joe@example.org"] = {"office"};
  directory->groups["ann@example.org"] = {"branch"};
  storage->pools["office"] = {"10.0.0.0/8", "127.0.0.0/8"};
  storage->pools["branch"] = {"10.0.0.0/8"};
  Start();
  ::testing::internal::CaptureStdout();
  // A successful login sends an untagged capability line before the tagged one, a refusal only the
  // tagged line. The script prints the tagged line in both cases.
  std::string got = Run(R"PY(
for user, pw in [("joe@example.org", "secret"), ("ann@example.org", "p~?~?>")]:
    r = Raw(PLAIN)
    r.line()
    r.send("a LOGIN %s %s\r\n" % (user, pw))
    l = r.line()
    out(l if l.startswith("a ") else r.line())
)PY");
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, "a OK Logged in.\na NO Authentication failed.\n");
  EXPECT_NE(log.find("Blocked by CIDR access. Username: ann@example.org. Error: access not found"),
            std::string::npos)
      << log;
  // The client sees the same text as for a wrong password, so only the table shows the difference:
  // users outside their pools do not push their address towards a ban.
  EXPECT_EQ(db.Text(ctx, "select count(1)::text from failed_auth"), "0");  // not counted
}

TEST_F(ImapServer, SessionEndsAndTheClientLimit) {
  auto o = Options();
  // Short enough for the script to see the inactivity message well before its own 30-second socket
  // timeout.
  o.ReadTimeout = 1s;
  S->IMAP.MaxClients.Set(2);
  Start(o);
  // Five bad commands, with one good NOOP after the first, end in the BYE; the fifth still gets
  // its own BAD. An empty line has no tag to repeat, so its answer is untagged. The limit holds
  // per port: with a and a2 on the plain port, b is still greeted on the TLS port while c is
  // closed.
  EXPECT_EQ(Run(R"PY(
r = Raw(PLAIN)
r.line()
for cmd in ["", "a NOOP", "  ", "b FOO", "c UID SELECT x", "d NOOP x"]:
    r.send(cmd + "\r\n")
    out(r.line())
out(r.line(), "/", r.line())
a = Raw(PLAIN)
out(a.line())
import time
for i in range(200):  # the first session gives its slot back as it ends
    a2 = Raw(PLAIN)
    if a2.line() != "<closed>":
        break
    time.sleep(0.05)
b = Raw(TLS, tls=True)
out(b.line())
c = Raw(PLAIN)
out(c.line())
out(a.line())
)PY"),
            "* BAD Error in IMAP command\n"
            "a OK NOOP completed\n"
            "* BAD Error in IMAP command\n"
            "b BAD Error in IMAP command\n"
            "c BAD Error in IMAP command\n"
            "d BAD Error in IMAP command\n"
            "* BYE Too many invalid IMAP commands / <closed>\n"
            "* OK [CAPABILITY IMAP4rev1 ID STARTTLS]\n"
            "* OK [CAPABILITY IMAP4rev1 ID AUTH=PLAIN AUTH=LOGIN UTF8=USER]\n"
            // The third client of the plain port gets no greeting; the
            // first is dropped after its idle time.
            "<closed>\n"
            "* BYE Disconnected for inactivity.\n");
}

TEST_F(ImapServer, NothingPipelinedBehindStartTLSIsRead) {
  Start();
  // The NOOP tagged b travels in the same plaintext write as STARTTLS. If it survived in the read
  // buffer, it would run as though it had come through TLS, and the first reply after the
  // handshake would carry b instead of c.
  EXPECT_EQ(Run(R"PY(
r = Raw(PLAIN)
r.line()
r.send("a STARTTLS\r\nb NOOP\r\n")
out(r.line())
r.starttls()
r.send("c NOOP\r\n")
out(r.line())
)PY"),
            "a OK Begin TLS negotiation now\n"
            "c OK NOOP completed\n");

  // openssl s_client as the STARTTLS client.
  auto s = testsupport::Sh(
      "printf 'x CAPABILITY\\r\\ny LOGOUT\\r\\n' | openssl s_client -quiet "
      "-starttls imap -connect 127.0.0.1:" +
      std::to_string(plain));
  // Searches for the exchange instead of comparing the whole output, which may hold other text
  // from the client. The server's greeting is not expected, because s_client reads it during its
  // own STARTTLS dialogue.
  EXPECT_NE(
      s.out.find("* CAPABILITY IMAP4rev1 ID AUTH=PLAIN AUTH=LOGIN UTF8=USER\r\n"
                 "x OK Capabilities listed\r\n* BYE Logging out\r\ny OK Logout completed.\r\n"),
      std::string::npos)
      << s.out;
  auto t = testsupport::Sh(
      "printf 'x LOGIN joe@example.org secret\\r\\ny NAMESPACE\\r\\nz NOOP\\r\\n"
      "w LOGOUT\\r\\n' | openssl s_client -quiet -connect 127.0.0.1:" +
      std::to_string(tls));
  // All four commands arrive in one write and are answered in order. Pipelining inside TLS thus
  // works; only what precedes the handshake is discarded.
  EXPECT_NE(t.out.find("* OK [CAPABILITY IMAP4rev1 ID AUTH=PLAIN AUTH=LOGIN UTF8=USER]\r\n"
                       "* CAPABILITY IMAP4rev1 ID QUOTA NAMESPACE\r\nx OK Logged in.\r\n"
                       "* NAMESPACE ((\"\" \".\")) NIL NIL\r\ny OK NAMESPACE command completed\r\n"
                       "z OK NOOP completed\r\n* BYE Logging out\r\nw OK Logout completed.\r\n"),
            std::string::npos)
      << t.out;
}

TEST_F(ImapServer, MuttAndMbsyncLogIn) {
  Start();
  std::string d = dir.path().string();
  std::filesystem::create_directories(dir.path() / "mail");
  auto logins = [&](const std::string& cmd) {
    ::testing::internal::CaptureStdout();
    auto r = testsupport::Sh(cmd);
    std::string log = ::testing::internal::GetCapturedStdout();
    size_t n = 0;
    // Steps one character past each hit so that the search moves on. At least one login is
    // required, not exactly one, since a client may open several connections.
    for (size_t at = 0; (at = log.find("User (joe@example.org) logged in from host (127.0.0.1)",
                                       at)) != std::string::npos;
         ++at)
      ++n;
    EXPECT_GE(n, 1u) << cmd << "\n" << r.out << "\n" << log;
  };
  // Both clients run once with TLS from the first byte and once by upgrading the plain port. The
  // last element is mutt's ssl_starttls value.
  for (auto [name, url, starttls] :
       {std::tuple{"tls", "imaps://localhost:" + std::to_string(tls), "no"},
        std::tuple{"plain", "imap://localhost:" + std::to_string(plain), "yes"}}) {
    std::string rc = d + "/muttrc-" + name;
    testsupport::WriteFile(rc,
                           "set imap_user=joe@example.org\nset imap_pass=secret\n"
                           "set folder=" +
                               url +
                               "/\nset spoolfile=+INBOX\n"
                               "set certificate_file=" +
                               cert + "\nset ssl_starttls=" + starttls +
                               "\nset ssl_force_tls=yes\nset imap_authenticators=login\n"
                               "set quit=yes\nset header_cache=\nset message_cachedir=\n"
                               "set imap_passive=no\n");
    // Mutt needs a terminal, which script provides. The -n option and the changed HOME keep the
    // machine's own configuration out, the pushed quit ends the program without a user, and
    // timeout bounds a hang.
    logins("cd " + d + " && HOME=" + d + " TERM=vt100 timeout 60 script -qec \"mutt -n -F " + rc +
           " -e 'push <quit>'\" /dev/null");

    std::string conf = d + "/mbsyncrc-" + name;
    testsupport::WriteFile(
        conf, "IMAPAccount t\nHost localhost\nPort " +
                  std::to_string(std::string(name) == "tls" ? tls : plain) +
                  "\nUser joe@example.org\nPass secret\nSSLType " +
                  (std::string(name) == "tls" ? "IMAPS" : "STARTTLS") + "\nCertificateFile " +
                  cert +
                  "\nAuthMechs LOGIN\n\nIMAPStore far\nAccount t\n\nMaildirStore near\nPath " + d +
                  "/mail/\nInbox " + d +
                  "/mail/INBOX\n\nChannel c\nFar :far:\nNear :near:\n"
                  "Patterns INBOX\n");
    // The -l option lists mailboxes without synchronising them, which still takes a connection and
    // a login.
    logins("HOME=" + d + " timeout 60 mbsync -c " + conf + " -l c");
  }
}

}  // namespace
}  // namespace orvo::engines::mail::imap
