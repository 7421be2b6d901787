// A client connection of the mail listeners: blocking reads and writes on
// the socket, each bounded by a deadline, and the switch to TLS on the same
// socket, in mid-stream as STARTTLS needs it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "internal/common/context.h"
#include "internal/common/helpers/net_reader.h"
#include "internal/common/rawmessage/io.h"
#include "internal/common/trace/error.h"

typedef struct ssl_st SSL;

namespace orvo::engines::mail {

using common::Clock;

// A read or write that passed its deadline ("i/o timeout").
extern const orvo::Error ErrTimeout;
// A peer that reset the connection ("connection reset by peer").
extern const orvo::Error ErrConnReset;

// How long a client may take for the TLS handshake, separate from the
// deadlines of the reads and writes that start it, so that clients that
// never finish it cannot hold the listener's slots for long.
inline constexpr Clock::duration kTLSHandshakeTimeout = std::chrono::seconds(30);
// How long a peer may take no byte of a reply before its connection ends:
// the line time-out of the mail protocols. A client that stops reading in
// the middle of a large answer would otherwise hold its session, and what
// the session holds (a database connection), for as long as it likes.
inline constexpr Clock::duration kWriteTimeout = std::chrono::seconds(600);

class Conn : public common::helpers::DeadlineReader, public common::rawmessage::Output {
 public:
  // Takes the connected socket; remoteAddr is the peer as "ip:port", or
  // "[ip]:port" for IPv6.
  Conn(int fd, std::string remoteAddr);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads what has arrived, at least one byte: ErrEOF when the peer has
  // closed, ErrTimeout past the read deadline, util::ErrNetClosed once Close
  // was called.
  common::rawmessage::ReadResult Read(std::span<char> p) override;
  // Writes all of p before the write deadline.
  orvo::Error Write(std::string_view p) override;

  // A zero time point means no deadline.
  orvo::Error SetReadDeadline(Clock::time_point t) override;
  orvo::Error SetWriteDeadline(Clock::time_point t);
  // Every write must get bytes out within d of its start or of its last
  // progress, as well as before the write deadline. A write that passes
  // either ends the connection (it is shut down, as Close does) and fails
  // with ErrTimeout. Zero means no such bound.
  orvo::Error SetWriteTimeout(Clock::duration d);

  const std::string& RemoteAddr() const { return remote_; }

  // Makes the connection a TLS server connection of cfg; the handshake runs
  // on the next read or write and must end within handshakeTimeout.
  orvo::Error StartTLS(std::shared_ptr<boost::asio::ssl::context> cfg,
                       Clock::duration handshakeTimeout = kTLSHandshakeTimeout);
  // Drops what the client has sent and nobody has read yet. STARTTLS does
  // it before it answers, so that nothing a client pipelined behind the
  // command ever counts as said inside TLS.
  void DropPending();
  bool IsTLS() const { return ssl_ != nullptr; }

  // Ends the connection; a read or write that waits in another task returns
  // at once. A TLS connection says goodbye first when no other task is using
  // it. Closing twice gives util::ErrNetClosed.
  orvo::Error Close();

 private:
  // Waits until the socket is ready for events or the deadline has passed.
  orvo::Error Wait(short events, Clock::time_point deadline);
  orvo::Error Handshake();
  orvo::Error TLSError(int ret, const char* op, Clock::time_point deadline, bool& retry);
  // Until when a write may wait for the socket now.
  Clock::time_point WriteWaitDeadline() const;
  // A write that timed out: the connection ends, for the caller holds ioMu_.
  orvo::Error EndOnWriteTimeout(orvo::Error err);

  int fd_;
  std::string remote_;
  std::atomic<bool> closed_{false};
  std::mutex ioMu_;  // held by the task that reads or writes
  std::atomic<Clock::rep> readDeadline_{0}, writeDeadline_{0}, writeTimeout_{0};
  std::shared_ptr<boost::asio::ssl::context> tlsCfg_;
  SSL* ssl_ = nullptr;
  bool handshaken_ = false;
  orvo::Error handshakeErr_;
  Clock::duration handshakeTimeout_{};
};

using ConnPtr = std::shared_ptr<Conn>;

// The client address of a remote address text: up to its last ':', with
// '[' and ']' trimmed from both ends ("[::1]:5123" gives "::1"); and the
// port after it, 0 when it is not a number.
std::string RemoteIP(std::string_view remoteAddr);
int RemotePort(std::string_view remoteAddr);

}  // namespace orvo::engines::mail
