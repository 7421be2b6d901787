/*
 * Passes one message to an external milter and turns the packets that come back into a lastAction.
 * CheckMsg dials a Conn, which frames packets with a four-byte length, and wraps it in a Session,
 * which keeps the protocol flags from the negotiation. Negotiation has to come first, because
 * those flags decide which stages are left out and which get no reply. Envelope, header and body
 * then follow in order. The verdict comes from a reply inside the body or from the end-of-message
 * loop, which gathers modifications until a final code arrives. A failed read or stage drops
 * whatever was gathered.
 */
#include "internal/engines/mail/extensions/milter/milter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::extensions::milter {

namespace trace = common::trace;
namespace journal = common::journal;
using settings_v2::S;

// Returned when a stage's reply is no response code, and for an 's' at the end of the message,
// where nothing is left to skip.
const orvo::Error ErrNotAcceptReject = orvo::NewError("not accept/reject response");

namespace {

// Protocol flags a milter may answer with in its negotiation: stages it
// does not want, and stages it will not reply to.
constexpr uint32_t kNoConnect = 0x1, kNoHelo = 0x2, kNoMail = 0x4, kNoRcpt = 0x8, kNoBody = 0x10,
                   kNoHdrs = 0x20, kNoEOH = 0x40, kNoReplyHdr = 0x80, kNoReplyConn = 0x1000,
                   kNoReplyHelo = 0x2000, kNoReplyMail = 0x4000, kNoReplyRcpt = 0x8000,
                   kNoReplyEOH = 0x40000, kNoReplyBody = 0x80000;
// The longest reply packet read; a replaced body comes in many packets.
constexpr uint32_t kMaxPacket = 16u << 20;

// One packet without its length prefix: the command byte and what followed it, which may contain
// NUL bytes.
struct Packet {
  char cmd = 0;
  std::string data;
};

// Four bytes in network byte order, as lengths and flags travel: 5 becomes 00 00 00 05.
std::string U32(uint32_t v) {
  uint32_t n = htonl(v);
  return std::string(reinterpret_cast<const char*>(&n), 4);
}

// The caller must pass at least four bytes, as the length is not checked here. The copy avoids an
// unaligned read.
uint32_t ReadU32(std::string_view s) {
  uint32_t n = 0;
  std::memcpy(&n, s.data(), 4);
  return ntohl(n);
}

// The NUL-ended strings of a packet's data.
std::vector<std::string> Strings(std::string_view d) {
  // A last string without its NUL is still taken, so "a\0b\0" and "a\0b" both give a and b. Empty
  // data gives an empty vector, which is why callers test or resize the result before they index
  // it.
  std::vector<std::string> out;
  while (!d.empty()) {
    auto z = d.find('\0');
    out.emplace_back(d.substr(0, z));
    if (z == std::string_view::npos) break;
    d.remove_prefix(z + 1);
  }
  return out;
}

// Owns one TCP socket and moves whole packets over it. The destructor closes the descriptor, so
// the object is handed on by reference and not copied.
class Conn {
 public:
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }

  orvo::Error Dial(const std::string& hostPort, std::chrono::seconds timeout) {
    // The last colon is the split, so the colons of an IPv6 address stay in the host: "[::1]:8891"
    // gives "[::1]" and "8891". The brackets come off below because getaddrinfo does not accept
    // them.
    auto colon = hostPort.rfind(':');
    if (colon == std::string::npos)
      return trace::Errorf("milter address {} has no port", hostPort);
    std::string host = hostPort.substr(0, colon);
    std::string port = hostPort.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
      return trace::Errorf("dial tcp {}: {}", hostPort, gai_strerror(rc));
    orvo::Error last;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      // Non-blocking, so that connect returns at once and poll can limit the wait. The limit holds
      // for each address, so a name with several dead addresses can take several timeouts.
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, static_cast<int>(timeout.count() * 1000));
        if (ready == 1) {
          int err = 0;
          socklen_t len = sizeof err;
          // A writable socket only says that the attempt has ended; SO_ERROR says whether it
          // succeeded.
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          rc = err == 0 ? 0 : -1;
          errno = err;
        } else {
          if (ready == 0) errno = ETIMEDOUT;
          rc = -1;
        }
      }
      if (rc == 0) {
        // Back to blocking mode, because the socket timeouts set below have no effect on
        // non-blocking calls.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        fd_ = fd;
        break;
      }
      last = trace::Errorf("dial tcp {}: {}", hostPort, std::strerror(errno ? errno : ETIMEDOUT));
      ::close(fd);
    }
    freeaddrinfo(res);
    if (fd_ < 0) return last ? last : trace::Errorf("dial tcp {}: no address", hostPort);
    // Limits each single recv and send, not the session as a whole.
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return {};
  }

  orvo::Error Send(char cmd, std::string_view data) {
    // The length counts the command byte but not itself: a body chunk of 65535 bytes is announced
    // as 65536.
    std::string pkt = U32(static_cast<uint32_t>(data.size() + 1));
    pkt += cmd;
    pkt += data;
    size_t off = 0;
    while (off < pkt.size()) {
      // MSG_NOSIGNAL makes a closed connection an error here instead of a SIGPIPE for the process.
      // A partial write moves off forward and the loop sends the rest.
      ssize_t n = ::send(fd_, pkt.data() + off, pkt.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return trace::Errorf("milter write: {}", std::strerror(errno));
      off += static_cast<size_t>(n);
    }
    return {};
  }

  orvo::Result<Packet> Read() {
    std::string head;
    if (auto err = ReadN(head, 4)) return trace::Failure(err);
    uint32_t len = ReadU32(head);
    // The length includes the command byte, so zero is malformed, and body[0] below relies on at
    // least one byte.
    if (len == 0 || len > kMaxPacket) return trace::Failure(trace::Errorf("milter packet of {} bytes", len));
    std::string body;
    if (auto err = ReadN(body, len)) return trace::Failure(err);
    Packet p;
    p.cmd = body[0];
    p.data = body.substr(1);
    return p;
  }

 private:
  // Reads n bytes; the buffer grows with what arrives, not with what the
  // peer announced.
  orvo::Error ReadN(std::string& out, size_t n) {
    out.clear();
    char buf[65536];
    while (out.size() < n) {
      // Asks for no more than the rest of this packet, so the bytes of the next one stay in the
      // socket for the next Read.
      size_t want = std::min(n - out.size(), sizeof buf);
      ssize_t got = ::recv(fd_, buf, want, 0);
      if (got < 0 && errno == EINTR) continue;
      // An expired SO_RCVTIMEO shows up as EAGAIN on a blocking socket.
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return trace::Errorf("milter read: i/o timeout");
      if (got < 0) return trace::Errorf("milter read: {}", std::strerror(errno));
      if (got == 0) return trace::Errorf("milter read: EOF");
      out.append(buf, static_cast<size_t>(got));
    }
    return {};
  }

  int fd_ = -1;
};

// Accept, continue, discard, reject, temporary failure and a reply with its own text. Progress 'p'
// and skip 's' are not here; ReadReply and Stage deal with them.
bool IsResponse(char c) {
  return c == 'a' || c == 'c' || c == 'd' || c == 'r' || c == 't' || c == 'y';
}

// The protocol over a borrowed Conn, which must outlive it. The flags are zero until Negotiate has
// run, so before that no stage would count as skipped or silent.
class Session {
 public:
  Session(Conn& c, std::string id) : c_(c), id_(std::move(id)) {}

  orvo::Error Negotiate() {
    if (auto err = c_.Send('O', U32(kVersion) + U32(kActions) + U32(0))) return trace::Trace(err);
    auto p = c_.Read();
    if (!p) return trace::Trace(p.error());
    if (p->cmd != 'O' || p->data.size() < 12)
      return trace::Errorf("milter negotiation: unexpected reply '{}'", p->cmd);
    // The answer has the layout of the offer, three words for version, actions and protocol flags,
    // so the flags start at byte 8.
    proto_ = ReadU32(std::string_view(p->data).substr(8, 4));
    return {};
  }

  bool Skips(uint32_t flag) const { return (proto_ & flag) != 0; }

  // One stage: its macro, the command, and (unless the milter said it will
  // not reply) a reply, which must be one of the six response codes.
  orvo::Result<Packet> Stage(char cmd, std::string_view data, uint32_t noReply,
                             bool skipAllowed = false) {
    // The macro packet holds the command it belongs to, then name and value, each ended by a NUL:
    // for 'M' and id 7 it is "Mi\0" and "7\0". The explicit length of 2 keeps the NUL after the
    // name; without it, name and value would run together.
    std::string macro(1, cmd);
    macro += std::string("i\0", 2) + id_ + std::string(1, '\0');
    if (auto err = c_.Send('D', macro)) return trace::Failure(err);
    if (auto err = c_.Send(cmd, data)) return trace::Failure(err);
    // No reply is coming, so reading would only end in a timeout. A made-up continue spares the
    // callers a special case.
    if (noReply && Skips(noReply)) return Packet{'c', {}};
    auto p = ReadReply();
    if (!p) return trace::Failure(p);
    if (!IsResponse(p->cmd) && !(skipAllowed && p->cmd == 's'))
      return trace::Failure(ErrNotAcceptReject);
    return p;
  }

  // A reply, progress notes passed over.
  orvo::Result<Packet> ReadReply() {
    // Each progress note starts a new read with a full timeout, so a slow milter can keep the
    // session open by sending them.
    for (;;) {
      auto p = c_.Read();
      if (!p) return trace::Failure(p);
      if (p->cmd != 'p') return p;
    }
  }

  Conn& conn() { return c_; }

 private:
  Conn& c_;
  std::string id_;
  uint32_t proto_ = 0;
};

// Turns the final code into a verdict. Reject and discard leave both Accept and TempFail false. A
// 'y' with "451 4.7.1 Later" gives that text as ResMessage and sets TempFail, while one with 550
// leaves it false.
void SetFinal(lastAction& out, const Packet& p) {
  out.Accept = p.cmd == 'a' || p.cmd == 'c';
  out.TempFail = p.cmd == 't';
  if (p.cmd == 'y') {
    std::string text = p.data;
    if (auto z = text.find('\0'); z != std::string::npos) text.resize(z);
    int code = 0;
    size_t i = 0;
    while (i < text.size() && i < 3 && text[i] >= '0' && text[i] <= '9')
      code = code * 10 + (text[i++] - '0');
    while (i < text.size() && text[i] == ' ') ++i;
    // A reply that holds only a code leaves ResMessage empty, though the code still decides
    // TempFail.
    std::string rest = text.substr(i);
    if (!rest.empty()) out.ResMessage = fmt::format("{} {}", code, rest);
    out.TempFail = code >= 400 && code < 500;
  }
}

// The value of a field as received: what follows the colon, leading blanks
// and the final line end removed.
std::string RawValue(const common::rawmessage::Field& f) {
  // Only the ends are trimmed, so folding survives: "Subject: a\r\n\tb\r\n" gives "a\r\n\tb".
  // Without raw text or a colon in it, the stored value is used.
  std::string_view raw = f.raw;
  if (raw.empty()) return f.value;
  auto colon = raw.find(':');
  if (colon == std::string_view::npos) return f.value;
  raw.remove_prefix(colon + 1);
  while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  return std::string(raw);
}

std::string Z(std::string_view s) {
  std::string out(s);
  out += '\0';
  return out;
}

}  // namespace

orvo::Result<lastAction> CheckMsg(const Context&, const std::string& queueID,
                                  const Client& client, const std::string& helo,
                                  const std::string& sender, const std::vector<std::string>& rcpts,
                                  types::Payload& payload) {
  const std::string hostPort = S->SpamAV.MilterHostPort.Get();
  // At least one second, because a zero SO_RCVTIMEO means no limit at all, while a zero poll would
  // give up at once.
  const auto timeout = std::chrono::seconds(std::max<int64_t>(S->SpamAV.MilterNetTimeout.Get(), 1));
  const std::string srvName = S->Srv.ServerName.Get();

  Conn conn;
  if (auto err = conn.Dial(hostPort, timeout)) return trace::Failure(err);
  Session s(conn, queueID);
  // Declared after conn and so destroyed before it: the quit command goes out on each return from
  // here on while the socket is still open.
  struct Quit {
    Conn& c;
    ~Quit() { std::ignore = c.Send('Q', {}); }
  } quit{conn};
  if (auto err = s.Negotiate()) return trace::Failure(err);

  auto stage = [&](char cmd, const std::string& data, uint32_t skip,
                   uint32_t noReply) -> orvo::Error {
    if (skip && s.Skips(skip)) return {};
    // The reply's code is checked but not acted on, so a reject for one recipient does not stop
    // the session.
    auto p = s.Stage(cmd, data, noReply);
    if (!p) return trace::Trace(p.error());
    return {};
  };

  // The client as the milter should judge it: the SMTP client's own address
  // and port, of its family.
  const char family = client.IP.find(':') != std::string::npos ? '6' : '4';
  // The data is the server name, a NUL, the family digit, two port bytes in network order, the
  // address and a NUL. Port 40123 goes out as 9C BB.
  uint16_t port = htons(static_cast<uint16_t>(client.Port));
  std::string connect = Z(srvName);
  connect += family;
  connect.append(reinterpret_cast<const char*>(&port), 2);
  connect += Z(client.IP);
  if (auto err = stage('C', connect, kNoConnect, kNoReplyConn)) return trace::Failure(err);
  if (auto err = stage('H', Z(helo), kNoHelo, kNoReplyHelo)) return trace::Failure(err);
  // An empty sender becomes "<>", the null reverse path.
  if (auto err = stage('M', Z(fmt::format("<{}>", sender)), kNoMail, kNoReplyMail))
    return trace::Failure(err);
  for (const auto& r : rcpts)
    if (auto err = stage('R', Z(r), kNoRcpt, kNoReplyRcpt)) return trace::Failure(err);

  auto& header = payload.GetHeader();
  if (!s.Skips(kNoHdrs)) {
    for (size_t i = 0; i < header.Len(); ++i) {
      const auto& f = header.At(i);
      // The name comes from the raw text where there is some, so the milter sees it spelled as
      // received.
      std::string name = f.key;
      if (!f.raw.empty()) {
        auto colon = f.raw.find(':');
        if (colon != std::string::npos) name = f.raw.substr(0, colon);
      }
      if (auto err = stage('L', Z(name) + Z(RawValue(f)), 0, kNoReplyHdr))
        return trace::Failure(err);
    }
  }
  if (header.Len() > 0)
    if (auto err = stage('N', {}, kNoEOH, kNoReplyEOH)) return trace::Failure(err);

  lastAction out;
  std::optional<Packet> final;
  const std::string& body = payload.GetBody();
  if (!s.Skips(kNoBody)) {
    // A body of 70000 bytes goes as 65535 and 4465; an empty one sends no body stage.
    for (size_t off = 0; off < body.size(); off += kChunk) {
      auto p = s.Stage('B', std::string_view(body).substr(off, kChunk), kNoReplyBody, true);
      if (!p) return trace::Failure(p);
      if (p->cmd == 'c') continue;
      if (p->cmd == 's') break;  // the milter has seen enough of the body
      // An accept lands here as well, and it too ends the session before the milter can ask for
      // modifications.
      final = *p;
      break;
    }
  }
  if (final) {
    // The milter decided inside the body: that is the final reply, with no
    // modifications.
    SetFinal(out, *final);
    return out;
  }

  // Sent by hand rather than through Stage, because modification packets come before the reply and
  // Stage would refuse them as invalid codes.
  std::string macro = "E";
  macro += std::string("i\0", 2) + queueID + std::string(1, '\0');
  if (auto err = conn.Send('D', macro)) return trace::Failure(err);
  if (auto err = conn.Send('E', {})) return trace::Failure(err);
  for (;;) {
    auto p = s.ReadReply();
    if (!p) return trace::Failure(p);
    const std::string& d = p->data;
    switch (p->cmd) {
      case '+': {
        auto v = Strings(d);
        out.AddRcpts.push_back(v.empty() ? "" : v[0]);
        continue;
      }
      case '-': {
        auto v = Strings(d);
        out.DelRcpts.push_back(v.empty() ? "" : v[0]);
        continue;
      }
      case 'b':
        // A long replacement arrives in several packets, joined here in order.
        out.Body += d;
        continue;
      case 'e': {
        // lastAction has no place for a new sender, so the wish is recorded as an added field.
        auto v = Strings(d);
        out.AddHeaders.emplace_back("X-Milter-Wants",
                                    fmt::format("change_from ({})", v.empty() ? "" : v[0]));
        continue;
      }
      case 'h': {
        auto v = Strings(d);
        // Makes exactly two strings of whatever came: a missing value turns empty, extra strings
        // are dropped.
        v.resize(2);
        out.AddHeaders.emplace_back(v[0], v[1]);
        continue;
      }
      case 'i': {
        // Insert header needs the same permission as add header, and
        // opendkim inserts its Authentication-Results: it is taken as an
        // added field (where added fields go) rather than lost.
        if (d.size() < 4) return trace::Failure(trace::Errorf("milter insert header: short packet"));
        auto v = Strings(std::string_view(d).substr(4));
        v.resize(2);
        out.AddHeaders.emplace_back(v[0], v[1]);
        continue;
      }
      case 'm': {
        if (d.size() < 4) return trace::Failure(trace::Errorf("milter change header: short packet"));
        auto v = Strings(std::string_view(d).substr(4));
        v.resize(2);
        // The index fills the first four bytes, ahead of the name and the value.
        out.ChangeHeaders.push_back({v[0], static_cast<int32_t>(ReadU32(d)), v[1]});
        continue;
      }
      default:
        break;
    }
    if (IsResponse(p->cmd)) {
      SetFinal(out, *p);
      return out;
    }
    if (p->cmd == 's') return trace::Failure(ErrNotAcceptReject);
    // Other packets are logged and passed over, and the loop goes on waiting for a final code.
    journal::Debug(fmt::format("unsupported milter modification action. CMD: '{}', DATA: {}",
                               p->cmd, d));
  }
}

}  // namespace orvo::engines::mail::extensions::milter
