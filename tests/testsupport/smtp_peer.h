// A scripted SMTP peer for tests of SMTP clients (Python): replies chosen
// per test, every line the client sent recorded, STARTTLS through Python's
// ssl module with a certificate made by openssl for the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "tests/testsupport/python.h"

namespace orvo::testsupport {

// The peer answers each command by its verb from the replies given in its
// first argument file (JSON: verb -> reply text, "greeting" and "data" for
// the greeting and the reply after the message); it writes every line it
// got to the log, the message data as it came after "DATA:". A reply "-"
// sends nothing (to QUIT: the connection is closed without an answer).
inline constexpr const char* kSmtpPeer = R"PY(
import json, os, socket, ssl, sys
d = sys.argv[1] if len(sys.argv) > 1 else os.environ["PEER_DIR"]
replies = {"DATA": "354 go ahead", "QUIT": "221 bye", "STARTTLS": "220 ready"}
replies.update(json.load(open(os.path.join(d, "replies.json"))))
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(5)
print(srv.getsockname()[1], flush=True)
log = open(os.path.join(d, "log"), "ab", buffering=0)
def serve(conn):
    f = conn.makefile("rb")
    def send(text):
        if text == "-":
            return
        conn.sendall((text.replace("\n", "\r\n") + "\r\n").encode())
    send(replies.get("greeting", "220 peer ESMTP"))
    while True:
        line = f.readline()
        if not line:
            return
        log.write(line)
        verb = line.split(b" ")[0].split(b":")[0].strip().decode().upper()
        r = replies.get(verb, "250 ok")
        send(r)
        if verb == "DATA" and r.startswith("354"):
            data = b""
            while True:
                l = f.readline()
                if not l or l == b".\r\n":
                    break
                data += l
            log.write(b"DATA:" + data + b"END\n")
            send(replies.get("data", "250 2.0.0 queued as X"))
        if verb == "STARTTLS" and r.startswith("220"):
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(os.path.join(d, "cert.pem"), os.path.join(d, "key.pem"))
            conn = ctx.wrap_socket(conn, server_side=True)
            f = conn.makefile("rb")
            log.write(b"TLS " + conn.version().encode() + b"\n")
        if verb == "QUIT":
            return
while True:
    c, _ = srv.accept()
    try:
        serve(c)
    except Exception as e:
        log.write(b"ERROR " + str(e).encode() + b"\n")
    c.close()
)PY";

class SmtpPeer {
 public:
  explicit SmtpPeer(const std::string& replies) {
    testsupport::WriteFile(dir_.path() / "replies.json", replies);
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "/CN=peer.test "
        "-addext subjectAltName=DNS:peer.test -keyout " +
        (dir_.path() / "key.pem").string() + " -out " + (dir_.path() / "cert.pem").string() +
        " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    setenv("PEER_DIR", dir_.path().c_str(), 1);
    proc_ = std::make_unique<PythonProcess>(kSmtpPeer);
    port_ = proc_->ReadLine();
  }
  std::string Address() const { return "127.0.0.1:" + port_; }
  std::string Log() const {
    std::ifstream f(dir_.path() / "log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  TempDir dir_;
  std::unique_ptr<PythonProcess> proc_;
  std::string port_;
};

}  // namespace orvo::testsupport
