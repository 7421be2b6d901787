/*
 * Drives one SMTP session from the client side: each step writes a command line, reads one reply
 * and checks its code, and an unwanted code becomes a ReplyError. A session begins with the
 * server's 220 greeting; EHLO, or HELO after it, is then sent on first need, and its outcome is
 * kept for later calls. The extensions learned from EHLO shape MAIL and AUTH, and are asked for
 * again after STARTTLS. Mail comes before Rcpt and Data, which send their command without the
 * hello step. The data writer uses the client's own connection and reader, so no other command may
 * run until it is closed.
 */
#include <algorithm>

#include <fmt/format.h>

#include "internal/common/smtp/smtp.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/base64.h"
#include "internal/common/util/text.h"

namespace orvo::common::smtp {

namespace trace = common::trace;

namespace {

const orvo::Error ErrCRLF = orvo::NewError("smtp: A line must not contain CR or LF");

// Guards arguments that are pasted into a command line: "a@b\r\nRSET" would otherwise end the MAIL
// command early and send RSET as a second one.
bool HasCRLF(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

orvo::Error NewReplyError(int code, std::string msg) {
  return orvo::Error(std::make_shared<ReplyError>(code, std::move(msg)));
}

// Whether code is what expect asks for: expect's one, two or three digits
// begin the code; 0 takes any.
bool CodeMatches(int code, int expect) {
  // With expect 25, code 251 gives 251 / 10 = 25 and matches, while 450 gives 45 and does not.
  if (expect <= 0) return true;
  if (expect < 10) return code / 100 == expect;
  if (expect < 100) return code / 10 == expect;
  return code == expect;
}

// A mechanism of one step: Start already hands over the whole response, and Next has only to
// confirm that the server asks for nothing more.
class PlainAuthImpl : public Auth {
 public:
  PlainAuthImpl(std::string identity, std::string username, std::string password, std::string host)
      : identity_(std::move(identity)),
        username_(std::move(username)),
        password_(std::move(password)),
        host_(std::move(host)) {}

  orvo::Result<std::pair<std::string, std::optional<std::string>>> Start(
      const ServerInfo& server) override {
    bool local = server.Name == "localhost" || server.Name == "127.0.0.1" || server.Name == "::1";
    // Encryption is checked before the name, so a plain connection to a server that is not local
    // fails here even when its name is the right one.
    if (!server.TLS && !local) return Fail(trace::Error("unencrypted connection"));
    if (server.Name != host_) return Fail(trace::Error("wrong host name"));
    std::string resp = identity_;
    // The NUL is appended as a char because the literal "\0" would count as an empty C string and
    // add nothing. An empty identity with "user" and "secret" gives 1 + 4 + 1 + 6 = 12 bytes.
    resp += '\0';
    resp += username_;
    resp += '\0';
    resp += password_;
    return std::pair<std::string, std::optional<std::string>>("PLAIN", std::move(resp));
  }

  orvo::Result<std::optional<std::string>> Next(std::string_view, bool more) override {
    if (more) return Fail(trace::Error("unexpected server challenge"));
    return std::optional<std::string>();
  }

 private:
  std::string identity_, username_, password_, host_;
};

}  // namespace

std::string ReplyError::Text() const { return fmt::format("{:03d} {}", Code, Msg); }

std::shared_ptr<Auth> PlainAuth(std::string identity, std::string username, std::string password,
                                std::string host) {
  return std::make_shared<PlainAuthImpl>(std::move(identity), std::move(username),
                                         std::move(password), std::move(host));
}

Client::Client(std::unique_ptr<Conn> conn, std::string serverName)
    : conn_(std::move(conn)), serverName_(std::move(serverName)) {
  // A connection that is encrypted when it is handed over counts as TLS from the start, without
  // StartTLS.
  tls_ = conn_->IsTLS();
  resetReader();
}

void Client::resetReader() {
  // A new reader holds nothing the old one had read: after STARTTLS no
  // byte that came in plain text counts as said inside TLS.
  Conn* c = conn_.get();
  // The reader keeps a bare pointer to the connection. That holds because conn_ is not replaced
  // during the client's life and, being declared before reader_, is destroyed after it.
  reader_ = std::make_unique<lmtp::ReplyReader>(
      [c](char* buf, std::size_t n) -> orvo::Result<std::size_t> { return c->Read(buf, n); });
}

orvo::Result<std::unique_ptr<Client>> Client::Dial(const Context& ctx, const std::string& address) {
  // Conn::Dial adds this duration to the current time; a quarter of the maximum stands for "no
  // limit" and leaves room for the sum not to overflow.
  auto conn = Conn::Dial(ctx, address, Clock::duration::max() / 4);
  if (!conn) return trace::Failure(conn);
  // The name loses its port and brackets, "[::1]:25" becoming "::1", the form in which PLAIN
  // compares it.
  std::string host = address.substr(0, address.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return NewClient(std::move(*conn), host);
}

orvo::Result<std::unique_ptr<Client>> Client::NewClient(std::unique_ptr<Conn> conn,
                                                        std::string serverName) {
  std::unique_ptr<Client> c(new Client(std::move(conn), std::move(serverName)));
  auto greeting = c->readReply(220);
  if (!greeting) {
    // The result of closing is dropped so that the caller gets the reason the greeting failed.
    std::ignore = c->conn_->Close();
    return trace::Failure(greeting);
  }
  return c;
}

orvo::Result<std::pair<int, std::string>> Client::readReply(int expect) {
  auto r = reader_->Read();
  if (!r) return trace::Failure(r);
  std::string msg;
  for (std::size_t i = 0; i < r->Lines.size(); ++i) {
    if (i) msg += '\n';
    msg += r->Lines[i];
  }
  if (!CodeMatches(r->Code, expect)) return Fail(NewReplyError(r->Code, std::move(msg)));
  return std::pair<int, std::string>(r->Code, std::move(msg));
}

// An empty line still goes out as a bare CRLF; Auth relies on this when a mechanism answers a
// challenge with an empty response.
orvo::Result<std::pair<int, std::string>> Client::cmd(int expect, const std::string& line) {
  if (auto err = conn_->Write(line + "\r\n")) return trace::Failure(err);
  return readReply(expect);
}

orvo::Error Client::hello() {
  if (!didHello_) {
    // Set before anything is sent, so the exchange is tried once. If HELO fails too, its error is
    // what this and every later call returns, with nothing more written.
    didHello_ = true;
    orvo::Error err = ehlo();
    if (err) err = helo();
    helloError_ = err;
  }
  return helloError_;
}

orvo::Error Client::Hello(const std::string& localName) {
  // The name is checked before any state changes, so a refused name leaves the greeting still to
  // be done.
  if (HasCRLF(localName)) return trace::Trace(ErrCRLF);
  if (didHello_) return trace::Error("smtp: Hello called after other methods");
  localName_ = localName;
  return hello();
}

orvo::Error Client::ehlo() {
  auto r = cmd(250, "EHLO " + localName_);
  if (!r) {
    ext_.reset();
    return r.error();
  }
  // The first line is the server's greeting text and is skipped. From "peer\nSIZE 1000\n8BITMIME"
  // the map gets SIZE with "1000" and 8BITMIME with an empty value; a repeated keyword keeps its
  // last value.
  std::map<std::string, std::string> ext;
  std::string_view msg = r->second;
  bool first = true;
  while (true) {
    auto nl = msg.find('\n');
    std::string_view line = msg.substr(0, nl);
    if (!first) {
      auto sp = line.find(' ');
      ext[std::string(line.substr(0, sp))] =
          sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    }
    first = false;
    if (nl == std::string_view::npos) break;
    msg.remove_prefix(nl + 1);
  }
  // The mechanisms of an earlier EHLO must not survive, since a server may offer others once TLS
  // is on.
  auth_.clear();
  if (auto it = ext.find("AUTH"); it != ext.end()) {
    std::string_view mechs = it->second;
    while (true) {
      auto sp = mechs.find(' ');
      auth_.emplace_back(mechs.substr(0, sp));
      if (sp == std::string_view::npos) break;
      mechs.remove_prefix(sp + 1);
    }
  }
  ext_ = std::move(ext);
  return {};
}

orvo::Error Client::helo() {
  // An absent map means that no EHLO succeeded; Mail then adds no parameters and Extension reports
  // nothing as offered.
  ext_.reset();
  auto r = cmd(250, "HELO " + localName_);
  if (!r) return r.error();
  return {};
}

std::pair<bool, std::string> Client::Extension(const std::string& ext) {
  // A failed hello looks the same to the caller as an extension that is not offered; the error
  // itself comes back from the next command that calls hello.
  if (hello()) return {false, {}};
  if (!ext_) return {false, {}};
  auto it = ext_->find(common::util::ToUpper(ext));
  if (it == ext_->end()) return {false, {}};
  return {true, it->second};
}

orvo::Error Client::StartTLS(const TLSConfig& cfg) {
  if (auto err = hello()) return err;
  // The handshake may begin only after the 220 reply, because until then the server still reads
  // plain command lines.
  if (auto r = cmd(220, "STARTTLS"); !r) return r.error();
  if (auto err = conn_->StartTLS(cfg)) return trace::Trace(err);
  resetReader();
  tls_ = true;
  // What was learned in plain text is replaced by a new EHLO inside TLS. This one has no fall-back
  // to HELO.
  return ehlo();
}

orvo::Error Client::Auth(smtp::Auth& a) {
  if (auto err = hello()) return err;
  auto start = a.Start(ServerInfo{serverName_, tls_, auth_});
  if (!start) {
    std::ignore = Quit();
    return trace::Trace(start.error());
  }
  auto [mech, resp] = std::move(*start);
  std::string line = "AUTH " + mech;
  // A response that is present but empty encodes to nothing and leaves "AUTH X " with a trailing
  // space, which the next line removes.
  if (resp) line += " " + common::util::Base64Encode(*resp);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  // Any code is taken here because the loop sorts them itself: 334 carries a base64 challenge, 235
  // means success with plain text, and the rest become a ReplyError.
  auto reply = cmd(0, line);
  orvo::Error err = reply ? orvo::Error() : reply.error();
  while (!err) {
    auto [code, msg64] = *reply;
    std::string msg;
    if (code == 334) {
      err = common::util::Base64Decode(msg64, msg);
    } else if (code == 235) {
      msg = msg64;
    } else {
      err = NewReplyError(code, msg64);
    }
    std::optional<std::string> next;
    if (!err) {
      // Next is also called after 235, with more false, so that a mechanism can still object to
      // the end of the exchange. PLAIN returns no answer there, and the loop ends without an
      // error.
      auto n = a.Next(msg, code == 334);
      if (n)
        next = std::move(*n);
      else
        err = n.error();
    }
    if (err) {
      // The exchange is cancelled before the session ends.
      std::ignore = cmd(501, "*");
      std::ignore = Quit();
      break;
    }
    if (!next) break;
    reply = cmd(0, common::util::Base64Encode(*next));
    if (!reply) err = reply.error();
  }
  return err;
}

orvo::Error Client::Mail(const std::string& from) {
  // Refused before hello, so that a bad address causes no traffic at all.
  if (HasCRLF(from)) return trace::Trace(ErrCRLF);
  if (auto err = hello()) return err;
  std::string line = "MAIL FROM:<" + from + ">";
  if (ext_) {
    if (ext_->contains("8BITMIME")) line += " BODY=8BITMIME";
    if (ext_->contains("SMTPUTF8")) line += " SMTPUTF8";
  }
  auto r = cmd(250, line);
  if (!r) return r.error();
  return {};
}

orvo::Error Client::Rcpt(const std::string& to) {
  if (HasCRLF(to)) return trace::Trace(ErrCRLF);
  // Two digits accept the whole 25x group, so 251 and 252 count as accepted recipients as well as
  // 250.
  auto r = cmd(25, "RCPT TO:<" + to + ">");
  if (!r) return r.error();
  return {};
}

orvo::Result<std::unique_ptr<DataCloser>> Client::Data() {
  auto r = cmd(354, "DATA");
  if (!r) return Fail(r.error());
  // The writer points back at this client, which must outlive it.
  return std::make_unique<DataCloser>(*this);
}

orvo::Error Client::Reset() {
  if (auto err = hello()) return err;
  auto r = cmd(250, "RSET");
  if (!r) return r.error();
  return {};
}

orvo::Error Client::Quit() {
  // QUIT is sent even when the greeting was refused. The connection is closed here only after a
  // 221; otherwise the caller still has Close.
  std::ignore = hello();
  auto r = cmd(221, "QUIT");
  if (!r) return r.error();
  return conn_->Close();
}

orvo::Error Client::Close() { return conn_->Close(); }

orvo::Error DataCloser::flush() {
  if (buf_.empty()) return {};
  auto err = c_->conn_->Write(buf_);
  // Cleared even after a failed write, so that the same bytes are not sent twice.
  buf_.clear();
  return err;
}

orvo::Error DataCloser::Write(std::string_view p) {
  if (closed_) return trace::Error("smtp: write after close");
  for (char ch : p) {
    if (ch == '\n') {
      // A CR is added only when none came just before, even in an earlier call: "a\n" and "a\r\n"
      // both leave as "a\r\n".
      if (!lastCR_) buf_ += '\r';
      buf_ += '\n';
      lineStart_ = true;
      lastCR_ = false;
    } else {
      if (lastCR_) {
        // A CR without its LF is kept as it came.
        lineStart_ = false;
      }
      // A leading dot is doubled so that the server does not take the line for the end of the
      // data: "." alone on a line is sent as "..".
      if (lineStart_ && ch == '.') buf_ += '.';
      buf_ += ch;
      lineStart_ = false;
      lastCR_ = ch == '\r';
    }
    if (buf_.size() >= 64 * 1024)
      if (auto err = flush()) return err;
  }
  return {};
}

orvo::Result<std::string> DataCloser::Close() {
  if (closed_) return Fail(trace::Error("smtp: data already closed"));
  // Set before the final write, so a Close that fails cannot be repeated and send a second end
  // mark.
  closed_ = true;
  // An open line is ended first: after a lone CR only the LF is missing, after other text both
  // are. Empty data or a finished line needs neither, and just ".\r\n" follows.
  if (lastCR_)
    buf_ += '\n';
  else if (!lineStart_)
    buf_ += "\r\n";
  buf_ += ".\r\n";
  if (auto err = flush()) return Fail(err);
  auto r = c_->readReply(250);
  if (!r) return Fail(r.error());
  return r->second;
}

}  // namespace orvo::common::smtp
