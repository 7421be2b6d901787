/*
 * Sends a message over LMTP on a non-blocking socket. Deliver calls Dial, which connects and takes
 * the greeting, then runs the steps in protocol order; a step writes its bytes with writeAll and
 * waits for the answer with reply. Replies are parsed by ReplyReader, which pulls bytes through a
 * callback set up in the Client constructor, so the parser knows nothing of sockets. Reads and
 * writes try the system call first and enter waitFd only when it would block. reply stores the
 * time limit in readDeadline_ and the callback reads it there, so a connection can wait for one
 * reply at a time.
 */
#include "internal/common/lmtp/lmtp.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/common/trace/trace.h"

namespace orvo::common::lmtp {

namespace trace = common::trace;

const orvo::Error ErrTimeout = orvo::NewError("i/o timeout");
const orvo::Error ErrLineTooLong = orvo::NewError("reply line too long");
const orvo::Error ErrTooManyLines = orvo::NewError("too many reply lines");
const orvo::Error ErrMalformedReply = orvo::NewError("malformed reply");
const orvo::Error ErrEOF = orvo::NewError("EOF");

std::string Reply::Text() const {
  std::string out = std::to_string(Code);
  for (const auto& l : Lines) {
    out += ' ';
    out += l;
  }
  return out;
}

// Searches held_ before reading, so when one read brings "250-a\n250 b\n" the second call returns
// "250 b" without touching the source. An end of stream with an unfinished line in held_ is
// ErrEOF, and the fragment is not returned.
orvo::Result<std::string> ReplyReader::line() {
  for (;;) {
    auto nl = held_.find('\n');
    if (nl != std::string::npos) {
      // One read can bring both the excess and the line feed, for example 4000 bytes held and the
      // line feed at 4500, so a finished line is measured as well as an unfinished one.
      if (nl > kMaxLine) return Fail(trace::Trace(ErrLineTooLong));
      std::string l = held_.substr(0, nl);
      held_.erase(0, nl + 1);
      while (!l.empty() && l.back() == '\r') l.pop_back();
      return l;
    }
    if (held_.size() > kMaxLine) return Fail(trace::Trace(ErrLineTooLong));
    char buf[1024];
    auto n = src_(buf, sizeof buf);
    if (!n) return trace::Failure(n);
    if (*n == 0) return Fail(trace::Trace(ErrEOF));
    held_.append(buf, *n);
  }
}

// Collects lines until one has no '-' after its code. "250-a" then "250 b" gives code 250 with the
// texts "a" and "b"; a bare "250" is a complete reply with one empty text.
orvo::Result<Reply> ReplyReader::Read() {
  Reply r;
  for (;;) {
    auto l = line();
    if (!l) return trace::Failure(l);
    if (l->size() < 3 ||
        !std::all_of(l->begin(), l->begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
      return Fail(trace::Errorf("{}: {}", W(ErrMalformedReply), *l));
    int code = std::stoi(l->substr(0, 3));
    // An empty Lines marks the first line, whose code the later ones must repeat: "250-a" followed
    // by "550 b" is malformed.
    if (!r.Lines.empty() && code != r.Code)
      return Fail(trace::Errorf("{}: {}", W(ErrMalformedReply), *l));
    r.Code = code;
    bool more = l->size() > 3 && (*l)[3] == '-';
    if (l->size() > 3 && (*l)[3] != '-' && (*l)[3] != ' ')
      return Fail(trace::Errorf("{}: {}", W(ErrMalformedReply), *l));
    r.Lines.push_back(l->size() > 4 ? l->substr(4) : std::string());
    if (!more) return r;
    // Checked only when another line is announced, so a reply of exactly kMaxLines lines passes.
    if (r.Lines.size() >= kMaxLines) return Fail(trace::Trace(ErrTooManyLines));
  }
}

std::string DotStuff(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 64 + 8);
  bool lineStart = true;
  for (char c : body) {
    // The first byte of the body counts as a line start. Without the doubling, a body line holding
    // one dot would end the message early.
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  if (!body.empty() && !body.ends_with("\r\n")) {
    // A body cut between CR and LF needs only the LF; adding both would leave a stray CR in the
    // last line.
    if (body.back() == '\r')
      out += '\n';
    else
      out += "\r\n";
  }
  out += ".\r\n";
  return out;
}

namespace {

// Reads errno, so it must be called before anything else that may change it.
orvo::Error SysError(const char* what) {
  return trace::Errorf("{}: {}", what, std::strerror(errno));
}

// The system's text of an error number, as network errors are written in
// logs ("connection refused").
std::string LowerError(int e) {
  std::string t = std::strerror(e);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

}  // namespace

// The callback captures this, which stays valid because a Client cannot be copied and lives behind
// a unique_ptr. It returns as soon as some bytes arrive, and the deadline covers the whole reply:
// a peer that trickles single bytes gains no extra time.
Client::Client(const Context& ctx, int fd, const Timeouts& t)
    : ctx_(ctx),
      fd_(fd),
      t_(t),
      reader_([this](char* buf, std::size_t n) -> orvo::Result<std::size_t> {
        for (;;) {
          ssize_t got = ::recv(fd_, buf, n, 0);
          if (got >= 0) {
            // The guard's shutdown also makes recv return 0, so a finished context is reported as
            // such and not as the peer's EOF.
            if (got == 0 && ctx_.Done()) return Fail(trace::Trace(ctx_.Err()));
            return static_cast<std::size_t>(got);
          }
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) {
            if (ctx_.Done()) return Fail(trace::Trace(ctx_.Err()));
            return Fail(SysError("read"));
          }
          if (auto err = waitFd(POLLIN, readDeadline_)) return Fail(trace::Trace(err));
        }
      }) {
  // The end of the context (its deadline or the end of the run) shuts the
  // socket down, so that a wait in poll returns at once.
  guard_ = std::make_unique<CancelGuard>(ctx_, [fd] { ::shutdown(fd, SHUT_RDWR); });
}

// The guard goes first: once the descriptor is closed its number may belong to another socket,
// which a late callback would then shut down.
Client::~Client() {
  guard_.reset();
  ::close(fd_);
}

Clock::time_point Client::deadline(Clock::duration limit) const {
  auto d = Clock::now() + limit;
  if (auto c = ctx_.Deadline()) d = std::min(d, *c);
  return d;
}

// Rechecks the context and the time on each turn, so an interrupted or expired poll simply goes
// round again. Readiness includes errors and hang-ups; the caller's next system call finds out
// which.
orvo::Error Client::waitFd(short events, Clock::time_point until) {
  for (;;) {
    if (ctx_.Done()) return trace::Trace(ctx_.Err());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return trace::Trace(ErrTimeout);
    pollfd p{fd_, events, 0};
    // The cast rounds down, so one millisecond is added to keep poll from returning just short of
    // the deadline. The cap keeps the value within an int, and a longer wait takes several turns.
    int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60000)));
    if (r < 0 && errno != EINTR) return SysError("poll");
    if (r > 0) return {};
  }
}

// Tries the resolved addresses in turn and keeps the latest failure in last. Only a failure to
// connect moves on to the next address; a bad or missing greeting ends the call.
orvo::Result<std::unique_ptr<Client>> Client::Dial(const Context& ctx, const std::string& host,
                                                   std::int64_t port, const Timeouts& t) {
  if (ctx.Done()) return Fail(trace::Trace(ctx.Err()));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return Fail(trace::Errorf("dial tcp {}:{}: lookup {}: {}", host, port, host, gai_strerror(rc)));
  struct FreeInfo {
    addrinfo* r;
    ~FreeInfo() { ::freeaddrinfo(r); }
  } freeInfo{res};
  auto until = Clock::now() + t.Connect;
  if (auto c = ctx.Deadline()) until = std::min(until, *c);
  orvo::Error last = trace::Errorf("dial tcp {}:{}: no address", host, port);
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = SysError("socket");
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    // Saved at once, because building the Client may change errno.
    int connectErr = rc == 0 ? 0 : errno;
    // The Client owns the descriptor from here on, so every continue and return below closes it.
    std::unique_ptr<Client> c(new Client(ctx, fd, t));
    if (connectErr != 0 && connectErr != EINPROGRESS) {
      last = trace::Errorf("dial tcp {}:{}: connect: {}", host, port, LowerError(connectErr));
      continue;
    }
    if (auto err = connectErr == 0 ? orvo::Error() : c->waitFd(POLLOUT, until)) {
      last = trace::Errorf("dial tcp {}:{}: {}", host, port, W(err));
      // The addresses share one deadline, so after a time-out there is nothing left for the next
      // one.
      if (trace::Is(err, ErrTimeout) || ctx.Done()) return Fail(last);
      continue;
    }
    // Being writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) {
      last = trace::Errorf("dial tcp {}:{}: connect: {}", host, port, LowerError(soErr));
      continue;
    }
    auto greeting = c->reply(t.Command);
    if (!greeting) return trace::Failure(greeting);
    if (greeting->Code != 220)
      return Fail(trace::Trace(orvo::Error(std::make_shared<ReplyError>("greeting", *greeting))));
    return c;
  }
  return Fail(last);
}

// One deadline covers the whole buffer, however many partial sends it takes. MSG_NOSIGNAL turns a
// closed connection into an error instead of a SIGPIPE that could end the process.
orvo::Error Client::writeAll(std::string_view bytes, Clock::duration limit) {
  auto until = deadline(limit);
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto err = waitFd(POLLOUT, until)) return trace::Trace(err);
      continue;
    }
    if (ctx_.Done()) return trace::Trace(ctx_.Err());
    return SysError("write");
  }
  return {};
}

orvo::Result<Reply> Client::reply(Clock::duration limit) {
  readDeadline_ = deadline(limit);
  auto r = reader_.Read();
  if (!r) return trace::Failure(r);
  return r;
}

// Only the first digit of the code is compared, so 251 satisfies a wanted 250. The CR and LF check
// keeps an address or name from ending the line early and starting a second command.
orvo::Error Client::command(const std::string& line, const std::string& name, int want) {
  if (line.find_first_of("\r\n") != std::string::npos)
    return trace::Errorf("lmtp: a line must not contain CR or LF");
  if (auto err = writeAll(line + "\r\n", t_.Command)) return trace::Trace(err);
  auto r = reply(t_.Command);
  if (!r) return trace::Trace(r.error());
  if (r->Code / 100 != want / 100)
    return trace::Trace(orvo::Error(std::make_shared<ReplyError>(name, *r)));
  return {};
}

orvo::Error Client::Lhlo(const std::string& name) { return command("LHLO " + name, "LHLO", 250); }

orvo::Error Client::Mail(const std::string& from) {
  return command("MAIL FROM:<" + from + ">", "MAIL FROM", 250);
}

orvo::Error Client::Rcpt(const std::string& to) {
  return command("RCPT TO:<" + to + ">", "RCPT TO", 250);
}

// A negative status does not stop the loop: the remaining ones are still read, or the next command
// would take one of them for its own reply. A failed read does stop it, since nothing more can be
// paired. Each status gets a fresh Data limit.
orvo::Error Client::Data(std::string_view body, int recipients) {
  if (auto err = command("DATA", "DATA", 354)) return trace::Trace(err);
  if (auto err = writeAll(DotStuff(body), t_.Data)) return trace::Trace(err);
  orvo::Error first;
  for (int i = 0; i < recipients; ++i) {
    auto r = reply(t_.Data);
    if (!r) return trace::Trace(r.error());
    if (r->Code / 100 != 2 && !first)
      first = trace::Trace(orvo::Error(std::make_shared<ReplyError>("DATA", *r)));
  }
  return first;
}

orvo::Error Client::Quit() { return command("QUIT", "QUIT", 221); }

orvo::Error Deliver(const Context& ctx, const std::string& host, std::int64_t port,
                    const std::string& lhloName, const std::string& from, const std::string& rcpt,
                    std::string_view body, const Timeouts& t) {
  auto c = Client::Dial(ctx, host, port, t);
  if (!c) return trace::Trace(c.error());
  if (auto err = (*c)->Lhlo(lhloName)) return trace::Trace(err);
  if (auto err = (*c)->Mail(from)) return trace::Trace(err);
  if (auto err = (*c)->Rcpt(rcpt)) return trace::Trace(err);
  if (auto err = (*c)->Data(body, 1)) return trace::Trace(err);
  // A QUIT that fails makes the whole call fail, even though the message already has its positive
  // status.
  return trace::Trace((*c)->Quit());
}

}  // namespace orvo::common::lmtp
