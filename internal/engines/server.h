// The one way the HTTP engines run a listener: bound to the pass, refusing
// banned clients before reading from them, and giving every request the
// client's connection so that a login handler can drop it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"

namespace orvo::engines {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Answers one request of any method. ctx descends from the pass context, is
// cancelled with it and holds the client's connection (weakly) under ConnKey.
using Router = std::function<void(const common::Context& ctx, Request& req, Response& res)>;

struct SSLParams {
  std::string Cert;  // certificate file (PEM, chain allowed)
  std::string Key;   // private-key file (PEM)
};

// The key of the client connection in every request context.
inline constexpr std::string_view ConnKey = "conn";

// An accepted client connection.
class Conn {
 public:
  virtual ~Conn() = default;
  // The client's address in text form; IPv4 clients of a dual-stack listener
  // as plain IPv4.
  virtual std::string RemoteIP() const = 0;
  virtual uint16_t RemotePort() const = 0;
  // Ends the connection at once, from any task, even while a request of it
  // is being answered.
  virtual void Close() = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// The connection stored under ConnKey in ctx, or none.
ConnPtr ConnFromContext(const common::Context& ctx);

struct BodyPipe;

// A body sent while its handler writes it, for answers too large to hold
// whole. The handler sets the status and headers of res, then appends to
// res.body() and calls Flush after each piece, and End once the body is
// complete. A body that stays under one part is sent only when the handler
// returns, as any other answer (with Content-Length), so an error found
// meanwhile can still replace it. Once a part went, the answer is chunked
// and its status and headers are fixed: a handler that returns without End
// has its connection ended without the last chunk, so that the client sees
// a cut answer, never a complete one.
class BodyStream {
 public:
  // The stream of res while the listener answers the request of ctx. For a
  // HEAD request, an HTTP/1.0 client, another response or outside a
  // listener the body is held whole: Flush sends nothing.
  BodyStream(const common::Context& ctx, Response& res);
  // Hands the body written so far to the connection once it holds a part
  // (the first time with the status and headers), waiting while the part
  // before is still being sent. An error once the connection cannot take
  // more (the client is gone, a write timed out): nothing more is sent.
  orvo::Error Flush();
  // The body is complete; its rest goes when the handler returns.
  void End();

 private:
  std::shared_ptr<BodyPipe> pipe_;
  Response* res_;
};

// Whether a client address is banned. The listeners ask it for every new
// connection before reading a byte; a failing check counts as not banned.
// Until one is set nobody is banned.
using BanCheck = std::function<Result<bool>(const common::Context& ctx, const std::string& ip)>;
void SetBanCheck(BanCheck check);

// Requests are held in memory whole; by default this bounds one body.
inline constexpr uint64_t DefaultMaxBodyBytes = uint64_t(128) << 20;

// How long a client may take. The defaults suit the DAV server's large
// uploads; an engine with small requests passes tighter ones.
struct ServerTimeouts {
  // The whole header of a request (also the wait for the next request of a
  // kept-alive connection) must arrive within this time.
  std::chrono::seconds Header{300};
  // Each body read and each reply write must complete within this time.
  std::chrono::seconds IO{300};
  uint64_t MaxHeaderBytes = uint64_t(1) << 20;
};

// How many connections a listener holds at once. A connection over either
// cap is answered 503 and closed (on an HTTPS port closed at once), and the
// listener goes on serving the others. An idle connection costs a
// descriptor and a few kilobytes, no thread: requests are answered on
// tasks of their own, at most one per connection.
struct ServerLimits {
  int64_t MaxConns = 4096;      // on the port
  int64_t MaxConnsPerIP = 256;  // from one client address
};

// Serves HTTP, or HTTPS with ssl, on every local address at port until ctx
// is cancelled, then shuts down gracefully within about a second and
// returns. doneCallback runs exactly once, when serving has ended (at once
// when the port cannot be bound or the certificate cannot be loaded).
// Blocks its caller: engines call it from a task of their own.
// A request whose body is larger than maxBodyBytes is answered 413 and its
// connection closed; a body of announced length is refused before it is read.
// A header over the time-outs' MaxHeaderBytes is answered 431 and closed.
// An accept that fails (no descriptors left, no buffers) does not end the
// listener: it waits a little and accepts again.
void StartServer(const common::Context& ctx, int64_t port, std::optional<SSLParams> ssl,
                 Router router, std::function<void()> doneCallback,
                 uint64_t maxBodyBytes = DefaultMaxBodyBytes, ServerTimeouts timeouts = {},
                 ServerLimits limits = {});

}  // namespace orvo::engines
