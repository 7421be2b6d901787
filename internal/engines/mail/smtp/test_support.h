// Test support for the SMTP engine on real sockets: a fixture that starts
// the engine on free loopback ports with a self-signed certificate, Python
// helpers for raw clients, and an open queue stand-in (the engine starts
// only with one).
#pragma once

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/journal/journal.h"
#include "internal/engines/mail/smtp/engine.h"
#include "internal/plugins/smtpqueue/plugin.h"
#include "internal/settings_v2/settings.h"
#include "tests/testsupport/net.h"
#include "tests/testsupport/plugin_stand_ins.h"
#include "tests/testsupport/python.h"

namespace orvo::engines::mail::smtp::testing {

using common::Context;

// Raw-socket helpers of the Python scripts: lines as the server sends them,
// TLS without certificate checks.
constexpr std::string_view kPyHelpers = R"PY(
import socket, ssl, sys, smtplib, base64, time
def ctx():
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    c.check_hostname = False
    c.verify_mode = ssl.CERT_NONE
    return c
class Raw:
    def __init__(self, port, tls=False, host="127.0.0.1", source=None):
        fam = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.s = socket.socket(fam, socket.SOCK_STREAM)
        self.s.settimeout(30)
        if source:
            self.s.bind((source, 0))
        self.s.connect((host, port))
        if tls:
            self.s = ctx().wrap_socket(self.s)
        self.buf = b""
    def send(self, data):
        try:
            self.s.sendall(data if isinstance(data, bytes) else data.encode())
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass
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
    def reply(self):
        # One reply, its lines joined by " | ".
        lines = [self.line()]
        while len(lines[-1]) > 3 and lines[-1][3] == "-":
            lines.append(self.line())
        return " | ".join(lines)
    def cmd(self, line):
        self.send((line if isinstance(line, bytes) else line.encode()) + b"\r\n")
        return self.reply()
    def starttls(self):
        self.s = ctx().wrap_socket(self.s)
def out(*a):
    print(*a, flush=True)
def plain(user, pw, urlsafe=False):
    enc = base64.urlsafe_b64encode if urlsafe else base64.b64encode
    return enc(b"\0" + user.encode() + b"\0" + pw.encode()).decode()
def b64(s):
    return base64.b64encode(s.encode()).decode()
)PY";

// An open queue as the engine needs one to start; no message reaches it
// yet, so every operation is refused.
class Queue : public testsupport::Named<plugins::smtpqueue::Plugin> {
 public:
  using Named::Named;
  using Rw = std::shared_ptr<types::MessageReaderWriter>;
  // The one error behind every refused operation. Methods returning an Error give it directly,
  // those returning a Result wrap it in Fail; only Open and Close report success.
  static orvo::Error No() { return orvo::NewError("not used"); }
  orvo::Error AddMessage(const Context&, const std::string&, const std::string&,
                         const types::QueueMessage&) override {
    return No();
  }
  orvo::Error AddMessages(const Context&, const std::vector<Row>&,
                          const types::QueueMessage&) override {
    return No();
  }
  // The caller gets an error and no value, so a test cannot mistake a default id for a stored
  // message.
  orvo::Result<std::int64_t> AddModeratedMsgSender(const Context&, const std::string&) override {
    return Fail(No());
  }
  orvo::Error Check(const Context&, const std::string&, const std::string&, const std::string&,
                    const std::string&, std::int64_t, std::int64_t) override {
    return No();
  }
  orvo::Error ClearAll(const Context&, bool) override { return No(); }
  orvo::Error ClearMessage(const Context&, const std::string&) override { return No(); }
  orvo::Error Close(const Context&) override { return {}; }
  orvo::Error DeleteModeratedMsg(const Context&, std::int64_t) override { return No(); }
  orvo::Error DeleteQueueItem(const Context&, const std::string&) override { return No(); }
  orvo::Error FinishProcess(const Context&) override { return No(); }
  orvo::Result<std::shared_ptr<types::ImapMessage>> GetAsImapMessage(const Context&, Rw) override {
    return Fail(No());
  }
  orvo::Result<std::string> GetHost() override { return Fail(No()); }
  orvo::Result<std::string> GetModeratedMsg(const Context&, std::int64_t) override {
    return Fail(No());
  }
  orvo::Result<Rw> GetNewMsgReaderWriter(const Context&) override { return Fail(No()); }
  orvo::Result<Rw> GetQueueItemReaderWriter(const Context&, const std::string&) override {
    return Fail(No());
  }
  orvo::Result<std::vector<types::QueueItem>> GetQueueItems(const Context&) override {
    return Fail(No());
  }
  orvo::Result<Rw> GetTempReaderWriter(const Context&) override { return Fail(No()); }
  // Answers with an error and not with false, which would claim that the message had not been
  // seen.
  orvo::Result<bool> IsSeen(const Context&, const std::string&, const std::string&) override {
    return Fail(No());
  }
  orvo::Error MarkAsSeen(const Context&, const std::string&, const std::string&) override {
    return No();
  }
  orvo::Error Open(const Context&) override { return {}; }
  orvo::Result<plugins::smtpqueue::QueueItemsPage> PeekQueueItems(
      const Context&, const types::Pagination&) override {
    return Fail(No());
  }
  // The pair carries both halves at once, so the empty counts say nothing about a queue; the error
  // beside them is what counts.
  std::pair<plugins::smtpqueue::QueueCounts, orvo::Error> QueueStatus(const Context&) override {
    return {{}, No()};
  }
  orvo::Error RetryAll(const Context&) override { return No(); }
  orvo::Error RetryMessage(const Context&, const std::string&) override { return No(); }
  orvo::Error UpdateQueueRetry(const Context&, const std::string&, std::int64_t,
                               std::int64_t) override {
    return No();
  }
};

// The engine with the SMTP settings of the tests: server name
// mx.example.org, certificate pair, listeners on 127.0.0.1, 127.0.0.1 and
// ::1 fully allowed, bans after three failures.
class EngineTest : public ::testing::Test {
 protected:
  // A derived fixture has to call this and TearDownEngine itself, as the class does not override
  // SetUp or TearDown. The engine is not started here: a test can still change settings before it
  // calls Start. A failed assertion leaves only this function, not the test that called it, so the
  // settings after it would stay unset.
  void SetUpEngine() {
    using settings_v2::S;
    common::journal::SetTargetType(1);
    ASSERT_TRUE(testsupport::SelfSignedCert(dir.path().string()));
    cert = (dir.path() / "cert.pem").string();
    S->Srv.ServerName.Set("mx.example.org");
    S->Srv.MsgSizeLimit.Set(30);
    // The certificate and key paths point into dir, so the files last only as long as the fixture.
    S->TransportEnc.SslCert.Set(cert);
    S->TransportEnc.SslKey.Set((dir.path() / "key.pem").string());
    S->TransportEnc.TLSMinVer.Set("1.2");
    S->SMTP.ListenIP.Set("127.0.0.1");
    S->SMTP.MaxClients.Set(20);
    S->SMTP.Access.FullAllowedHosts.Set({"127.0.0.1", "::1"});
    S->Auth.MasterUserSep.Set("*");
    S->Auth.Security.Enable.Set(true);
    S->Auth.Security.MaxFailedAuthAttempts.Set(3);
    S->Auth.Security.FailedAuthLookupMinutes.Set(60);
    S->Auth.Security.BanTimeMinutes.Set(30);
    plugins::smtpqueue::Queue.store(std::make_shared<Queue>("testQueue"));
  }
  void TearDownEngine() {
    // The engine is stopped before the queue pointer is cleared, so it does not lose its queue
    // while still running.
    Stop();
    plugins::smtpqueue::Queue.store(nullptr);
  }

  // Sign-in and user look-up both go to the directory functions. The result is a fresh copy, so a
  // test can replace a single callback and pass the rest on to Start.
  static session::Options Options() {
    session::Options o;
    o.Auth = auth::DirectoryAuth;
    o.FindUser = auth::DirectoryFindUser;
    return o;
  }
  // Starts the engine on free ports (the TLS one listens only with the
  // certificate), held until the test ends. Should one be taken all the same,
  // the greeting tells it: the engine is started again on other ports.
  void Start(const session::Options& o = Options(), bool tlsPort = true,
             const std::string& greeting = "220 mx.example.org ESMTP") {
    // Up to ten attempts, each with two new ports, a new engine and a new cancel function. An
    // attempt counts only when the expected greeting arrives, first on the plain port and then, if
    // tlsPort is set, on the TLS one. These probes are real client connections, so the engine has
    // already had one or two before the test's own script runs.
    for (int attempt = 0; attempt < 10; ++attempt) {
      heldPlain = std::make_unique<testsupport::HeldPort>();
      heldTls = std::make_unique<testsupport::HeldPort>();
      plain = heldPlain->port();
      tls = heldTls->port();
      settings_v2::S->SMTP.PlainListenPort.Set(plain);
      settings_v2::S->SMTP.SslListenPort.Set(tls);
      engine = std::make_unique<Engine>(o);
      // The child context belongs to this attempt alone; cancelling it in Stop leaves ctx usable
      // for the next one.
      auto [c, cancel] = common::WithCancel(ctx);
      cancel_ = cancel;
      // A failed Load ends Start at once without another attempt. The engine pointer stays set, so
      // TearDownEngine still stops it.
      ASSERT_FALSE(engine->Load(c));
      if (Greeting(plain, false) == greeting && (!tlsPort || Greeting(tls, true) == greeting))
        return;
      Stop();
    }
    FAIL() << "the engine found no free ports";
  }
  // The first line a client of the port reads, over TLS when tls is set.
  static std::string Greeting(int port, bool tls) {
    int fd = testsupport::Dial(port);
    // Any failure shows as a short or empty line, which does not equal the greeting and so makes
    // Start try again.
    if (fd < 0) return {};
    // Each receive waits at most ten seconds, so a port that accepts but stays silent cannot hang
    // the test.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A client context checks no certificate by default, which lets the self-signed one pass.
    SSL_CTX* sctx = tls ? SSL_CTX_new(TLS_client_method()) : nullptr;
    SSL* ssl = sctx ? SSL_new(sctx) : nullptr;
    if (ssl) {
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) != 1) {
        SSL_free(ssl);
        // The pointer is cleared after the free so that the read loop is skipped for TLS and the
        // clean-up below does not free the object twice.
        ssl = nullptr;
      }
    }
    std::string line;
    char c;
    // Reads byte by byte up to the line end, and stops at 512 bytes if none comes. For TLS without
    // a session the condition is false from the start; otherwise recv would read the encrypted
    // stream as text.
    while ((!tls || ssl) && line.size() < 512) {
      int n = ssl ? SSL_read(ssl, &c, 1) : static_cast<int>(recv(fd, &c, 1, 0));
      // The count is tested first because c holds nothing readable when the read failed.
      if (n <= 0 || c == '\n') break;
      line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (ssl) {
      // The shutdown still writes to the socket, so it comes before the close. SSL_set_fd leaves
      // the descriptor with the caller, hence the close by hand at the end.
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (sctx) SSL_CTX_free(sctx);
    close(fd);
    return line;
  }
  void Stop() {
    // Makes a second call harmless, as when a test stops the engine itself and TearDownEngine
    // follows.
    if (!engine) return;
    // The order matters: WaitExit waits for an end that the cancel asks for, and the engine may be
    // destroyed only after it has ended.
    cancel_();
    engine->WaitExit();
    engine.reset();
  }
  // Puts the helpers first, then the port numbers as PLAIN and TLS, then the body, all in one
  // script. The body therefore starts at the left margin and may use Raw, out and the others
  // directly. Call it after Start, since both ports are 0 before. Python tells PLAIN from the
  // helper plain() by case.
  std::string Run(std::string_view body) {
    return testsupport::RunPython(std::string(kPyHelpers) + "PLAIN = " + std::to_string(plain) +
                                  "\nTLS = " + std::to_string(tls) + "\n" + std::string(body));
  }

  Context ctx = Context::Background();
  // Members are destroyed in reverse order, so the engine goes before the held ports and before
  // this directory with its certificate.
  testsupport::TempDir dir;
  std::string cert;
  int plain = 0, tls = 0;
  // The ports, kept from other tests while the engine binds them.
  std::unique_ptr<testsupport::HeldPort> heldPlain, heldTls;
  std::unique_ptr<Engine> engine;
  common::CancelFunc cancel_;
};

}  // namespace orvo::engines::mail::smtp::testing
