// The one TCP listener of the mail protocols (IMAP and SMTP, plain and
// implicit TLS): it binds the port, admits at most maxConn connections at
// once, turns away banned client addresses, wraps implicit-TLS connections
// and runs every admitted connection's handler in a task of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/engines/mail/conn.h"

namespace orvo::engines::mail {

// Serves one connection; it gets the listener's own context, owns the
// connection and closes it before it returns. tls tells that the connection
// is already a TLS server connection.
using ConnHandler =
    std::function<orvo::Error(const common::Context& ctx, const ConnPtr& conn, bool tls)>;

// How many connections of a listener one client address may hold, and what
// a client over that share reads before its connection closes (on a plain
// port: an implicit-TLS client could not read it and is closed at once).
struct PerClientLimit {
  int64_t MaxConn = 0;  // 0: no share of its own, only the listener's maxConn
  std::string Reply;    // a whole protocol line, CRLF included
};

// Runs until ctx ends or the port cannot be bound, then calls doneCallback
// exactly once (after every connection task has ended). A listenIP that is
// not a numeric address listens on all addresses. svcName prefixes the
// listener's log lines. Callers run it as a task of its own. An accept that
// fails for want of descriptors or buffers waits a little and accepts again.
void Service(const common::Context& ctx, const std::function<void()>& doneCallback,
             const std::string& listenIP, int64_t listenPort, int64_t maxConn,
             const std::string& svcName, bool tlsSvc, const ConnHandler& handler,
             const PerClientLimit& perClient = {});

// The handshake time of the implicit-TLS connections the listeners accept
// from now on (kTLSHandshakeTimeout unless a test shortens it).
void SetTLSHandshakeTimeout(Clock::duration d);
Clock::duration TLSHandshakeTimeout();

}  // namespace orvo::engines::mail
