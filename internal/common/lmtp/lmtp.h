// The LMTP client (RFC 2033) of local delivery: one transaction for one
// recipient over a TCP connection, every step bounded in time, and the reader
// of SMTP-style replies (code, "-" continuation lines) it is built on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"

namespace orvo::common::lmtp {

// "i/o timeout": the peer did not connect, answer or take the bytes in time.
extern const orvo::Error ErrTimeout;
// "reply line too long", "too many reply lines", "malformed reply": the
// peer's answer is no reply (of LMTP or of SMTP, which share the form).
extern const orvo::Error ErrLineTooLong;
extern const orvo::Error ErrTooManyLines;
extern const orvo::Error ErrMalformedReply;
// "EOF": the peer closed the connection.
extern const orvo::Error ErrEOF;

// Bounds of one transaction. A step's deadline is never later than the
// context's.
struct Timeouts {
  std::chrono::steady_clock::duration Connect = std::chrono::seconds(60);
  // The greeting and the reply to each command.
  std::chrono::steady_clock::duration Command = std::chrono::minutes(5);
  // Sending the message and the recipient's status after it.
  std::chrono::steady_clock::duration Data = std::chrono::minutes(10);
};

// One reply: its code and the text of each line after the code.
struct Reply {
  int Code = 0;
  std::vector<std::string> Lines;
  // "<code> <lines joined by a blank>"
  std::string Text() const;
};

// A reply that is not the positive one a step expects. Its text is the
// command and the reply, as "RCPT TO: 550 5.1.1 no such user".
class ReplyError : public orvo::ErrorValue {
 public:
  ReplyError(std::string command, Reply reply)
      : command_(std::move(command)), reply_(std::move(reply)) {}
  std::string Text() const override { return command_ + ": " + reply_.Text(); }
  const Reply& GetReply() const { return reply_; }

 private:
  std::string command_;
  Reply reply_;
};

// Reads one reply from a byte source. A line may hold at most kMaxLine bytes
// and a reply at most kMaxLines lines; what is read beyond a reply is kept
// for the next one.
class ReplyReader {
 public:
  static constexpr std::size_t kMaxLine = 4096;
  static constexpr std::size_t kMaxLines = 128;
  // Fills buf with at most n more bytes; 0 bytes and no error is the end of
  // the stream.
  using Source = std::function<orvo::Result<std::size_t>(char* buf, std::size_t n)>;
  explicit ReplyReader(Source src) : src_(std::move(src)) {}
  orvo::Result<Reply> Read();

 private:
  orvo::Result<std::string> line();
  Source src_;
  std::string held_;
};

// The message as DATA sends it: a dot doubled at the start of each line, the
// last line ended, then the line with a single dot.
std::string DotStuff(std::string_view body);

// One connection to an LMTP server.
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects to host:port within the connect time-out and reads the
  // greeting; the end of ctx ends every wait of the connection at once.
  static orvo::Result<std::unique_ptr<Client>> Dial(const Context& ctx, const std::string& host,
                                                    std::int64_t port, const Timeouts& t);

  orvo::Error Lhlo(const std::string& name);
  orvo::Error Mail(const std::string& from);
  orvo::Error Rcpt(const std::string& to);
  // Sends the message and reads one status per accepted recipient; the
  // first negative one is the error.
  orvo::Error Data(std::string_view body, int recipients);
  orvo::Error Quit();

 private:
  Client(const Context& ctx, int fd, const Timeouts& t);
  orvo::Error writeAll(std::string_view bytes, Clock::duration limit);
  orvo::Result<Reply> reply(Clock::duration limit);
  orvo::Error command(const std::string& line, const std::string& name, int want);
  Clock::time_point deadline(Clock::duration limit) const;
  // Waits until fd is ready for events or the deadline passes.
  orvo::Error waitFd(short events, Clock::time_point until);

  Context ctx_;
  int fd_;
  Timeouts t_;
  std::unique_ptr<CancelGuard> guard_;
  Clock::time_point readDeadline_{};
  ReplyReader reader_;
};

// One whole transaction: greeting, LHLO, MAIL FROM, RCPT TO, DATA and its
// status, QUIT. The first failure is returned; the connection is closed on
// every way out.
orvo::Error Deliver(const Context& ctx, const std::string& host, std::int64_t port,
                    const std::string& lhloName, const std::string& from, const std::string& rcpt,
                    std::string_view body, const Timeouts& t);

}  // namespace orvo::common::lmtp
