/*
 * Carries bytes over one non-blocking TCP socket, in plain text or through OpenSSL, and makes its
 * calls look blocking. Reads, writes, connecting and the TLS handshake share one pattern: try the
 * operation, and when it would block, wait in poll until the socket is ready, the deadline passes
 * or the context ends, then try again. A guard tied to the context shuts the socket down to wake
 * such a wait, so errors are checked against the context before they are blamed on the network.
 * The descriptor stays open until the destructor, even after Close.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "internal/common/smtp/smtp.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/mailnet/sslerr.h"

namespace orvo::common::smtp {

namespace trace = common::trace;
namespace mailnet = common::util::mailnet;

namespace {

// A TLS write to a peer that has gone must fail, not end the process.
void IgnoreSigpipe() {
  // The setting holds for the whole process and is made once, with the first connection, so a
  // handler the program installs later is not overwritten by the next one. Plain sends pass
  // MSG_NOSIGNAL, but OpenSSL's own socket writes do not.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// The system's text of an error number as network errors are written
// ("connection refused").
std::string LowerError(int e) {
  std::string t = std::strerror(e);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

// host and port of "host:port" or "[v6]:port".
std::pair<std::string, std::string> SplitHostPort(const std::string& address) {
  // The last colon is the one before the port, whatever colons the host has: "[::1]:25" splits
  // into "::1" and "25". Without a colon the port is empty.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return {address, ""};
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {host, address.substr(colon + 1)};
}

}  // namespace

Conn::Conn(const Context& ctx, int fd) : ctx_(ctx), fd_(fd) {
  IgnoreSigpipe();
  // The end of the context (its deadline, the end of the run) shuts the
  // socket down, so that a wait in poll returns at once.
  guard_ = std::make_unique<CancelGuard>(ctx_, [fd] { ::shutdown(fd, SHUT_RDWR); });
}

void Conn::Bind(const Context& ctx) {
  // The old guard goes first, so that the end of the former context can no longer shut down a
  // socket now used under the new one. The deadline is left as it was.
  guard_.reset();
  ctx_ = ctx;
  int fd = fd_;
  guard_ = std::make_unique<CancelGuard>(ctx_, [fd] { ::shutdown(fd, SHUT_RDWR); });
}

Conn::~Conn() {
  // The guard must go before the descriptor is closed; its callback holds only the number, which
  // the system may give to another file at once. SSL_free does not close the socket, as SSL_set_fd
  // leaves ownership with the caller.
  guard_.reset();
  if (ssl_) SSL_free(ssl_);
  if (sslCtx_) SSL_CTX_free(sslCtx_);
  ::close(fd_);
}

Clock::time_point Conn::until() const {
  auto d = deadline_;
  // A zero deadline_ means none, so it must not enter the min, where it would win as the earliest
  // time.
  if (auto c = ctx_.Deadline()) d = d == Clock::time_point() ? *c : std::min(d, *c);
  return d;
}

// Returns without an error once poll reports anything, including a hang-up or an error on the
// socket; the caller's next attempt then finds out which.
orvo::Error Conn::waitFd(short events) {
  auto limit = until();
  for (;;) {
    if (ctx_.Done()) return trace::Trace(ctx_.Err());
    int ms = -1;
    if (limit != Clock::time_point()) {
      // Rounded up, so that a remaining 0.4 ms waits 1 ms and is not taken for a deadline already
      // passed.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now()).count();
      if (left <= 0) return trace::Trace(ErrTimeout);
      ms = static_cast<int>(std::min<long long>(left, 60000));
    }
    pollfd p{fd_, events, 0};
    // One wait lasts at most a minute, then the loop looks at the context and the clock again.
    // With 90 s left it polls for 60 s and then for 30 s.
    int r = ::poll(&p, 1, ms < 0 ? 60000 : ms);
    if (r < 0 && errno != EINTR) return trace::Errorf("poll: {}", LowerError(errno));
    if (r > 0) return {};
  }
}

orvo::Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, const std::string& address,
                                               Clock::duration connectTimeout) {
  if (ctx.Done()) return Fail(trace::Trace(ctx.Err()));
  auto [host, port] = SplitHostPort(address);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Fail(trace::Errorf("dial tcp {}: lookup {}: {}", address, host, gai_strerror(rc)));
  struct FreeInfo {
    addrinfo* r;
    ~FreeInfo() { ::freeaddrinfo(r); }
  } freeInfo{res};
  // One limit covers all addresses together: of 30 s, a first address that takes 20 s to be
  // refused leaves 10 s for the others.
  auto limit = Clock::now() + connectTimeout;
  orvo::Error last = trace::Errorf("dial tcp {}: no address", address);
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = trace::Errorf("dial tcp {}: socket: {}", address, LowerError(errno));
      continue;
    }
    // From here the Conn owns the descriptor, so each "continue" below also closes the socket of
    // the failed attempt.
    std::unique_ptr<Conn> c(new Conn(ctx, fd));
    c->deadline_ = limit;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    // On a non-blocking socket EINPROGRESS is the usual answer and means that the outcome comes
    // later.
    if (err != 0 && err != EINPROGRESS) {
      last = trace::Errorf("dial tcp {}: connect: {}", address, LowerError(err));
      continue;
    }
    if (err == EINPROGRESS) {
      if (auto werr = c->waitFd(POLLOUT)) {
        last = trace::Errorf("dial tcp {}: {}", address, W(werr));
        // With the shared time used up or the context ended, further addresses could not succeed
        // either.
        if (trace::Is(werr, ErrTimeout) || ctx.Done()) return Fail(last);
        continue;
      }
      // Being writable says only that the attempt is over; whether it succeeded must be read from
      // SO_ERROR.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) {
        last = trace::Errorf("dial tcp {}: connect: {}", address, LowerError(soErr));
        continue;
      }
    }
    // The limit was for connecting only and must not cut short later reads and writes.
    c->deadline_ = {};
    return c;
  }
  return Fail(last);
}

// Sorts out a failed OpenSSL call. With retry true the socket is ready and the caller repeats the
// call; otherwise the returned error is final. ErrEOF stands for a peer that ended the stream.
orvo::Error Conn::tlsError(int ret, const char* op, bool& retry) {
  retry = false;
  // Saved first, since the OpenSSL calls that follow may change errno.
  int e = errno;
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      if (auto err = waitFd(POLLIN)) return err;
      retry = true;
      return {};
    case SSL_ERROR_WANT_WRITE:
      if (auto err = waitFd(POLLOUT)) return err;
      retry = true;
      return {};
    case SSL_ERROR_ZERO_RETURN:
      // OpenSSL's error queue belongs to the thread, and an entry left there could make
      // SSL_get_error misjudge the next call, even on another connection.
      ERR_clear_error();
      return trace::Trace(lmtp::ErrEOF);
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      if (ctx_.Done()) return trace::Trace(ctx_.Err());
      if (e == 0) return trace::Trace(lmtp::ErrEOF);
      return trace::Errorf("{}: {}", op, LowerError(e));
    default: {
      if (ctx_.Done()) {
        ERR_clear_error();
        return trace::Trace(ctx_.Err());
      }
      // A refused certificate is looked for first, because its reason tells more than the general
      // handshake failure.
      long v = SSL_get_verify_result(ssl_);
      if (v != X509_V_OK) {
        ERR_clear_error();
        return trace::Errorf("tls: failed to verify certificate: {}",
                             X509_verify_cert_error_string(v));
      }
      return trace::Errorf("tls: {}: {}", op, mailnet::OpenSSLReason());
    }
  }
}

orvo::Result<std::size_t> Conn::Read(char* buf, std::size_t n) {
  if (closed_) return Fail(trace::Error("use of closed network connection"));
  if (ssl_) {
    for (;;) {
      // SSL_read takes an int, so a request is cut to 1 MiB (1 << 20); a caller with a larger
      // buffer simply gets a shorter read.
      int got = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
      if (got > 0) return static_cast<std::size_t>(got);
      bool retry;
      auto err = tlsError(got, "read", retry);
      if (err && trace::Is(err, lmtp::ErrEOF)) return 0;
      if (err) return Fail(err);
      if (!retry) return 0;
    }
  }
  for (;;) {
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) {
      // The guard's shutdown also makes recv return 0, so the context is asked before this is
      // reported as the peer's normal end of stream.
      if (ctx_.Done()) return Fail(trace::Trace(ctx_.Err()));
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (ctx_.Done()) return Fail(trace::Trace(ctx_.Err()));
      return Fail(trace::Errorf("read: {}", LowerError(errno)));
    }
    if (auto err = waitFd(POLLIN)) return Fail(err);
  }
}

orvo::Error Conn::Write(std::string_view p) {
  if (closed_) return trace::Error("use of closed network connection");
  while (!p.empty()) {
    if (ssl_) {
      int n = SSL_write(ssl_, p.data(), static_cast<int>(std::min<std::size_t>(p.size(), 1 << 20)));
      if (n > 0) {
        p.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      bool retry;
      if (auto err = tlsError(n, "write", retry)) return err;
      if (!retry) return trace::Error("write: connection closed");
      // OpenSSL wants a write repeated with the same data after such a wait; p has not moved, so
      // the next round does that.
      continue;
    }
    ssize_t n = ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL);
    if (n > 0) {
      p.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto err = waitFd(POLLOUT)) return err;
      continue;
    }
    if (ctx_.Done()) return trace::Trace(ctx_.Err());
    return trace::Errorf("write: {}", LowerError(errno));
  }
  return {};
}

// The context and the session are stored in members as soon as they are made, so every early
// return leaves them to the destructor.
orvo::Error Conn::StartTLS(const TLSConfig& cfg) {
  if (closed_) return trace::Error("use of closed network connection");
  if (ssl_) return trace::Error("tls: connection is encrypted already");
  sslCtx_ = SSL_CTX_new(TLS_client_method());
  if (!sslCtx_) return trace::Errorf("tls: {}", mailnet::OpenSSLReason());
  if (cfg.MinVersion != 0 && SSL_CTX_set_min_proto_version(sslCtx_, cfg.MinVersion) != 1)
    return trace::Errorf("tls: {}", mailnet::OpenSSLReason());
  const char* ciphers = cfg.OnlySecureCiphers
                            ? "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20"
                            : "ALL:!aNULL:!eNULL:@SECLEVEL=0";
  // This list governs TLS 1.2 and older; OpenSSL keeps the suites of TLS 1.3 in a separate
  // setting.
  if (SSL_CTX_set_cipher_list(sslCtx_, ciphers) != 1)
    return trace::Errorf("tls: {}", mailnet::OpenSSLReason());
  if (cfg.Verify) {
    SSL_CTX_set_verify(sslCtx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(sslCtx_) != 1)
      return trace::Errorf("tls: {}", mailnet::OpenSSLReason());
  } else {
    SSL_CTX_set_verify(sslCtx_, SSL_VERIFY_NONE, nullptr);
  }
  ssl_ = SSL_new(sslCtx_);
  if (!ssl_) return trace::Errorf("tls: {}", mailnet::OpenSSLReason());
  // Without this option OpenSSL may report a peer that closes TCP without a close_notify as a
  // protocol error; with it, Read returns 0 as for an orderly end.
  SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (!cfg.ServerName.empty()) SSL_set_tlsext_host_name(ssl_, cfg.ServerName.c_str());
  if (cfg.Verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    in6_addr ip6;
    in_addr ip4;
    // Certificates list addresses and host names as different kinds of entry, so a literal such as
    // "::1" must be set as an address to be compared with the right ones.
    bool literal = inet_pton(AF_INET, cfg.VerifyHost.c_str(), &ip4) == 1 ||
                   inet_pton(AF_INET6, cfg.VerifyHost.c_str(), &ip6) == 1;
    int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, cfg.VerifyHost.c_str())
                     : X509_VERIFY_PARAM_set1_host(param, cfg.VerifyHost.c_str(), 0);
    if (ok != 1) return trace::Errorf("tls: {}", mailnet::OpenSSLReason());
  }
  if (SSL_set_fd(ssl_, fd_) != 1) return trace::Errorf("tls: {}", mailnet::OpenSSLReason());
  SSL_set_connect_state(ssl_);
  for (;;) {
    int r = SSL_do_handshake(ssl_);
    if (r == 1) return {};
    bool retry;
    if (auto err = tlsError(r, "handshake", retry)) return err;
    if (!retry) return trace::Error("tls: handshake failed");
  }
}

std::string Conn::TLSVersion() const { return ssl_ ? SSL_get_version(ssl_) : std::string(); }

orvo::Error Conn::Close() {
  if (closed_) return trace::Error("use of closed network connection");
  closed_ = true;
  // close_notify can be sent only once the handshake is complete. One call sends it without
  // waiting for the peer's own.
  if (ssl_ && SSL_is_init_finished(ssl_)) {
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  ::shutdown(fd_, SHUT_RDWR);
  return {};
}

}  // namespace orvo::common::smtp
