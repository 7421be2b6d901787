/*
 * Turns a non-blocking socket into calls that block: each read, write or handshake step first
 * tries the socket and goes to Wait, which polls, only when the socket or OpenSSL has nothing to
 * give or take. ioMu_ is held for a whole Read or Write, so the TLS state has one user at a time.
 * The deadlines and closed_ are atomics, so another task can change them or call Close meanwhile.
 * StartTLS only prepares ssl_; the next Read or Write runs the handshake under the lock it already
 * holds.
 */
#include "internal/engines/mail/conn.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

#include "internal/common/trace/trace.h"
#include "internal/common/util/mailnet/netio.h"
#include "internal/common/util/mailnet/sslerr.h"

namespace orvo::engines::mail {

namespace trace = common::trace;
namespace rawmessage = common::rawmessage;
using common::util::mailnet::ErrNetClosed;

const orvo::Error ErrTimeout = orvo::NewError("i/o timeout");
const orvo::Error ErrConnReset = orvo::NewError("connection reset by peer");

namespace {

// A write to a connection the peer has closed must fail with an error, not
// end the process; TLS writes cannot pass MSG_NOSIGNAL.
void IgnoreSigpipe() {
  // The signal setting belongs to the whole process, so the first connection makes it for all
  // later ones.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Both codes mean that the peer is gone, so callers get one error to compare with; other codes
// keep their system text.
orvo::Error Errno(const char* op, int e) {
  if (e == ECONNRESET || e == EPIPE) return ErrConnReset;
  return orvo::Wrapf("{}: {}", op, std::strerror(e));
}

// A stored 0 becomes the default time point, which Wait takes as no deadline.
Clock::time_point FromRep(Clock::rep r) { return Clock::time_point(Clock::duration(r)); }

}  // namespace

// Without O_NONBLOCK a recv or send could block inside the system, where neither the deadline nor
// closed_ is tested.
Conn::Conn(int fd, std::string remoteAddr) : fd_(fd), remote_(std::move(remoteAddr)) {
  IgnoreSigpipe();
  int flags = fcntl(fd_, F_GETFL, 0);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

// The descriptor is closed only here; Close merely shuts the socket down, so its number cannot be
// reused while another task still polls it. SSL_set_fd leaves the descriptor to its caller, so
// SSL_free does not close it.
Conn::~Conn() {
  if (ssl_) SSL_free(ssl_);
  ::close(fd_);
}

// Takes no lock, so it never waits for a read under way. Read loads the value once at its start,
// so a change counts from the next Read.
orvo::Error Conn::SetReadDeadline(Clock::time_point t) {
  readDeadline_.store(t.time_since_epoch().count());
  return {};
}

orvo::Error Conn::SetWriteDeadline(Clock::time_point t) {
  writeDeadline_.store(t.time_since_epoch().count());
  return {};
}

orvo::Error Conn::SetWriteTimeout(Clock::duration d) {
  writeTimeout_.store(d.count());
  return {};
}

// Gives the earlier of the two bounds, counted anew at each wait. With a timeout of 600 s and a
// write deadline 10 s away it gives the deadline; with no deadline it gives now plus 600 s.
Clock::time_point Conn::WriteWaitDeadline() const {
  auto deadline = FromRep(writeDeadline_.load());
  Clock::duration timeout(writeTimeout_.load());
  if (timeout > Clock::duration::zero()) {
    auto progress = Clock::now() + timeout;
    // The unset deadline needs its own test: it is the clock's epoch, so progress would not
    // compare as earlier and the timeout would be lost.
    if (deadline == Clock::time_point() || progress < deadline) deadline = progress;
  }
  return deadline;
}

// Other errors pass through unchanged. Close cannot be called from here, since it tries ioMu_,
// which this task already holds. After this, reads and writes give ErrNetClosed.
orvo::Error Conn::EndOnWriteTimeout(orvo::Error err) {
  if (err == ErrTimeout && !closed_.exchange(true)) {
    // What the peer did not take is dropped with the connection (a reset
    // at the close), not kept by the system for a peer that reads nothing.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd_, SHUT_RDWR);
  }
  return err;
}

// closed_ is tested before and after the poll, because the shutdown in Close wakes the poll as if
// the socket were ready. A hang-up or socket error also counts as ready; the caller's next call on
// the socket reports it.
orvo::Error Conn::Wait(short events, Clock::time_point deadline) {
  for (;;) {
    if (closed_.load()) return ErrNetClosed;
    int ms = -1;
    if (deadline != Clock::time_point()) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as passed.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return ErrTimeout;
      // One poll lasts an hour at most, which keeps the value within int. A deadline two hours
      // away takes further rounds of the loop.
      ms = static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
    }
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno("poll", errno);
    if (n == 0) continue;  // the loop tests the deadline again
    if (closed_.load()) return ErrNetClosed;
    return {};
  }
}

// Sorts out a failed OpenSSL call. retry is true only after a successful wait, and the caller must
// then repeat the same call.
orvo::Error Conn::TLSError(int ret, const char* op, Clock::time_point deadline, bool& retry) {
  retry = false;
  // Saved first, since the calls below may change errno.
  int e = errno;
  switch (SSL_get_error(ssl_, ret)) {
    // OpenSSL, not the operation, names the direction: a write may have to wait for incoming bytes
    // and a read for room to send.
    case SSL_ERROR_WANT_READ:
      if (auto err = Wait(POLLIN, deadline)) return err;
      retry = true;
      return {};
    case SSL_ERROR_WANT_WRITE:
      if (auto err = Wait(POLLOUT, deadline)) return err;
      retry = true;
      return {};
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return closed_.load() ? ErrNetClosed : rawmessage::ErrEOF;
    case SSL_ERROR_SYSCALL:
      // The error queue belongs to the thread; an entry left there could spoil the result of the
      // next TLS call, even on another connection.
      ERR_clear_error();
      if (closed_.load()) return ErrNetClosed;
      // With no system error set, the peer ended the stream without the closing message of TLS.
      if (e == 0) return rawmessage::ErrEOF;
      return Errno(op, e);
    default:
      if (closed_.load()) {
        ERR_clear_error();
        return ErrNetClosed;
      }
      return orvo::Wrapf("tls: {}: {}", op, common::util::mailnet::OpenSSLReason());
  }
}

// The deadline is fixed once for all rounds, so a client that sends a byte now and then gains no
// time. The caller holds ioMu_.
orvo::Error Conn::Handshake() {
  auto deadline = Clock::now() + handshakeTimeout_;
  for (;;) {
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      handshaken_ = true;
      return {};
    }
    bool retry;
    auto err = TLSError(r, "handshake", deadline, retry);
    if (err) return err;
    if (!retry) return orvo::NewError("tls: handshake failed");
  }
}

rawmessage::ReadResult Conn::Read(std::span<char> p) {
  std::lock_guard lk(ioMu_);
  if (closed_.load()) return {0, ErrNetClosed};
  // An empty buffer returns no bytes and no error, without starting a handshake.
  if (p.empty()) return {};
  auto deadline = FromRep(readDeadline_.load());
  if (ssl_) {
    // A handshake that failed once stays failed: the client gets no second
    // wait of the handshake time.
    if (handshakeErr_) return {0, handshakeErr_};
    if (!handshaken_) {
      if (auto err = Handshake()) {
        handshakeErr_ = err;
        return {0, err};
      }
    }
    for (;;) {
      // SSL_read takes an int length, so larger buffers are cut to 1 << 30 bytes.
      int n = SSL_read(ssl_, p.data(), static_cast<int>(std::min<size_t>(p.size(), 1 << 30)));
      if (n > 0) return {static_cast<size_t>(n), {}};
      bool retry;
      if (auto err = TLSError(n, "read", deadline, retry)) return {0, err};
      if (!retry) return {0, rawmessage::ErrEOF};
    }
  }
  // The socket is tried before the deadline, so bytes that have already arrived are returned even
  // when it has passed.
  for (;;) {
    ssize_t n = ::recv(fd_, p.data(), p.size(), 0);
    if (n > 0) return {static_cast<size_t>(n), {}};
    // recv also returns 0 after our own shutdown; closed_ tells that from a peer that has
    // finished.
    if (n == 0) return {0, closed_.load() ? ErrNetClosed : rawmessage::ErrEOF};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return {0, closed_.load() ? ErrNetClosed : Errno("read", errno)};
    if (auto err = Wait(POLLIN, deadline)) return {0, err};
  }
}

// On an error part of p may already be sent, and the caller is not told how much. On a TLS
// connection even an empty p runs the pending handshake.
orvo::Error Conn::Write(std::string_view p) {
  std::lock_guard lk(ioMu_);
  if (closed_.load()) return ErrNetClosed;
  if (ssl_) {
    if (handshakeErr_) return handshakeErr_;
    if (!handshaken_) {
      if (auto err = Handshake()) {
        handshakeErr_ = err;
        return err;
      }
    }
    while (!p.empty()) {
      // OpenSSL wants an interrupted write repeated with the same data, so p moves on only after
      // success.
      int n = SSL_write(ssl_, p.data(), static_cast<int>(std::min<size_t>(p.size(), 1 << 30)));
      if (n > 0) {
        p.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      bool retry;
      // The wait deadline is worked out anew each time, so bytes taken by the peer restart the
      // write timeout but never extend the write deadline.
      if (auto err = TLSError(n, "write", WriteWaitDeadline(), retry))
        return EndOnWriteTimeout(err);
      if (!retry) return ErrConnReset;
    }
    return {};
  }
  while (!p.empty()) {
    ssize_t n = ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      p.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return closed_.load() ? ErrNetClosed : Errno("write", errno);
    if (auto err = Wait(POLLOUT, WriteWaitDeadline())) return EndOnWriteTimeout(err);
  }
  return {};
}

// Has to run before StartTLS: once ssl_ is set the loop does not start, since raw bytes then
// belong to TLS records. It stops as soon as recv would block, fails or meets the end of the
// stream.
void Conn::DropPending() {
  std::lock_guard lk(ioMu_);
  for (char scratch[4096]; !ssl_;) {
    ssize_t n = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
}

orvo::Error Conn::StartTLS(std::shared_ptr<boost::asio::ssl::context> cfg,
                           Clock::duration handshakeTimeout) {
  std::lock_guard lk(ioMu_);
  if (closed_.load()) return ErrNetClosed;
  if (ssl_) return orvo::NewError("tls: connection is encrypted already");
  SSL* s = SSL_new(cfg->native_handle());
  if (!s) return orvo::Wrapf("tls: {}", common::util::mailnet::OpenSSLReason());
  // A peer that closes without the TLS closing message then reads as a normal end of stream, not
  // as a protocol error.
  SSL_set_options(s, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_set_fd(s, fd_) != 1) {
    SSL_free(s);
    return orvo::Wrapf("tls: {}", common::util::mailnet::OpenSSLReason());
  }
  SSL_set_accept_state(s);
  // The members are set only after every step has succeeded, so a failed StartTLS leaves the
  // connection plain.
  tlsCfg_ = std::move(cfg);
  ssl_ = s;
  handshakeTimeout_ = handshakeTimeout;
  return {};
}

orvo::Error Conn::Close() {
  // Set before the shutdown, so that a task woken by it finds closed_ true and returns
  // ErrNetClosed.
  if (closed_.exchange(true)) return ErrNetClosed;
  // The goodbye of TLS is only said when no read or write is under way: a
  // TLS connection is not for two tasks at once.
  if (ioMu_.try_lock()) {
    if (ssl_ && handshaken_ && !handshakeErr_) {
      // Called once, without waiting for the peer's answer.
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    ioMu_.unlock();
  }
  ::shutdown(fd_, SHUT_RDWR);
  return {};
}

// The last ':' is taken because IPv6 addresses hold colons themselves. The text must therefore
// carry a port: a bare "::1" would be cut to ":".
std::string RemoteIP(std::string_view remoteAddr) {
  auto colon = remoteAddr.rfind(':');
  std::string_view ip = colon == std::string_view::npos ? remoteAddr : remoteAddr.substr(0, colon);
  while (!ip.empty() && (ip.front() == '[' || ip.front() == ']')) ip.remove_prefix(1);
  while (!ip.empty() && (ip.back() == '[' || ip.back() == ']')) ip.remove_suffix(1);
  return std::string(ip);
}

int RemotePort(std::string_view remoteAddr) {
  auto colon = remoteAddr.rfind(':');
  if (colon == std::string_view::npos) return 0;
  auto s = remoteAddr.substr(colon + 1);
  int port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  // The whole rest must be a number: "25x" stops at the x and gives 0, as do an empty rest and a
  // value too large for int.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return port;
}

}  // namespace orvo::engines::mail
