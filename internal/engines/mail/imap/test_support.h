// Test support for the IMAP commands end to end: a client on a real socket
// against the engine, the session, the mailbox layer and the PostgreSQL
// mail storage. Only the password check is a stand-in.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/common/journal/journal.h"
#include "internal/engines/mail/imap/engine.h"
#include "internal/engines/mail/mbox/mbox.h"
#include "internal/engines/mail/mbox/test_support.h"
#include "internal/settings_v2/settings.h"
#include "tests/testsupport/net.h"
#include "tests/testsupport/python.h"

namespace orvo::engines::mail::imap::testing {

// A client that prints every line up to the tagged reply of each command
// (cmd), or of a command with a message as its literal (lit: a literal the
// server does not ask for is not sent); the UIDVALIDITY figure, which is a
// time, is printed as N.
constexpr std::string_view kClient = R"PY(
import re, socket, time
for _ in range(50):
    try:
        s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
        break
    except OSError:
        time.sleep(0.1)
f = s.makefile("rb")
f.readline()
def show(l):
    print(re.sub(r"UIDVALIDITY \d+", "UIDVALIDITY N", l))
def replies(tag):
    while True:
        l = f.readline().decode().rstrip("\r\n")
        show(l)
        if l.startswith(tag + " ") or not l:
            return
def cmd(line):
    s.sendall((line + "\r\n").encode())
    replies(line.split(" ", 1)[0])
def lit(line, data):
    s.sendall((line + " {%d}\r\n" % len(data)).encode())
    l = f.readline().decode().rstrip("\r\n")
    if not l.startswith("+"):
        show(l)
        return
    s.sendall(data + b"\r\n")
    replies(line.split(" ", 1)[0])
)PY";

class ImapClientTest : public mbox::testing::StorageDomain {
 protected:
  void SetUp() override {
    settings_v2::Init();
    common::journal::SetTargetType(1);
    settings_v2::S->IMAP.ListenIP.Set("127.0.0.1");
    settings_v2::S->IMAP.PathSep.Set(".");
    settings_v2::S->IMAP.MaxClients.Set(20);
    SetUpStorage({.keptTasks = {"delete_folder", "delete_messages"}});
  }
  void TearDown() override {
    if (engine) {
      cancel();
      engine->WaitExit();
    }
    TearDownStorage();
  }
  // What the sessions get: the real mailbox layer, the stand-in password
  // check.
  static std::shared_ptr<const session::Options> Options() {
    session::Options o;
    o.Auth = [](const common::Context&, const std::string&, const std::string& pass,
                bool) -> orvo::Result<plugins::userdb::AuthResult> {
      return plugins::userdb::AuthResult{pass == "pw", false};
    };
    o.FindUser = [](const common::Context&, const std::string& a) -> orvo::Result<std::string> {
      return a;
    };
    o.NewMBox = NewMBox;
    return std::make_shared<const session::Options>(std::move(o));
  }
  void Start(const session::Options& opts = *Options()) {
    held = std::make_unique<testsupport::HeldPort>();
    port = held->port();
    settings_v2::S->IMAP.PlainListenPort.Set(port);
    engine = std::make_unique<Engine>(opts);
    ASSERT_FALSE(engine->Load(root));
  }
  std::string Run(std::string_view body) {
    return testsupport::RunPython(
        std::string(kClient).replace(kClient.find("PORT"), 4, std::to_string(port)) +
        std::string(body));
  }
  // Stores a message in the folder of u@example.org.
  void Append(const std::string& folder, std::vector<std::string> flags,
              const std::string& bytes = "From: a@example.org\r\n\r\nbody\r\n") {
    auto m = mbox::NewMBox(ctx, "u@example.org");
    ASSERT_TRUE(m) << m.error().Text();
    ASSERT_TRUE((*m)->SelectFolder(ctx, folder, false));
    auto rw = common::helpers::NewBytesReaderWriter(bytes);
    rw->SetFlags(std::move(flags));
    ASSERT_TRUE((*m)->Selected->AddMsg(ctx, rw, std::chrono::system_clock::now()));
    ASSERT_FALSE((*m)->Close(ctx));
  }

  std::unique_ptr<Engine> engine;
  std::unique_ptr<testsupport::HeldPort> held;  // the port, kept from other tests
  int port = 0;
};

}  // namespace orvo::engines::mail::imap::testing
