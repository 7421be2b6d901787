// The SMTP client (RFC 5321) of remote delivery: one connection per Client,
// one command at a time; EHLO with a fall-back to HELO, the server's
// extensions, STARTTLS (RFC 3207), AUTH (RFC 4954) with PLAIN (RFC 4616),
// MAIL, RCPT, DATA with dot-stuffing, QUIT. A reply with a code other than
// the one a command expects is a ReplyError (code and text); every other
// failure (connection, TLS, malformed reply, refused argument) is not.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/lmtp/lmtp.h"
#include "internal/common/trace/error.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace orvo::common::smtp {

// "i/o timeout": the deadline of the connection has passed.
using lmtp::ErrTimeout;

// The server answered with a code other than the expected one.
class ReplyError : public orvo::ErrorValue {
 public:
  ReplyError(int code, std::string msg) : Code(code), Msg(std::move(msg)) {}
  // "%03d %s"
  std::string Text() const override;
  int Code;
  // The reply's text; the lines of a multi-line reply joined by "\n".
  std::string Msg;
};

// How STARTTLS encrypts the connection.
struct TLSConfig {
  // The lowest protocol version (TLS1_2_VERSION...); 0: the library's.
  int MinVersion = 0;
  // Only the cipher suites counted as secure (forward-secret AEAD suites);
  // otherwise those and the legacy ones.
  bool OnlySecureCiphers = false;
  // Sent as the server name indication; none when empty.
  std::string ServerName;
  // Check the server's certificate: it must chain to the system's trusted
  // roots and name VerifyHost (a host name or an address).
  bool Verify = false;
  std::string VerifyHost;
};

// A TCP connection, in plain text or TLS, whose reads and writes all fail
// with ErrTimeout once its deadline has passed; the end of the context it
// was opened under ends every wait at once.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to "host:port" ("[v6]:port" for an IPv6 address) within
  // connectTimeout (and the context's deadline).
  static orvo::Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& address,
                                                  Clock::duration connectTimeout);
  // The absolute deadline of every later read, write and handshake; a zero
  // time point means none (the context's deadline still applies).
  void SetDeadline(Clock::time_point t) { deadline_ = t; }
  // Puts the connection under another context: a connection kept open
  // between transactions outlives the context it was opened under.
  void Bind(const Context& ctx);
  // At least one byte, or 0 at the end of the stream.
  orvo::Result<std::size_t> Read(char* buf, std::size_t n);
  orvo::Error Write(std::string_view p);
  // Runs the TLS handshake as a client on the connection.
  orvo::Error StartTLS(const TLSConfig& cfg);
  bool IsTLS() const { return ssl_ != nullptr; }
  // The protocol version of the TLS connection ("TLSv1.3"), empty when
  // plain.
  std::string TLSVersion() const;
  // Closing a second time fails with "use of closed network connection".
  orvo::Error Close();

 private:
  Conn(const Context& ctx, int fd);
  Clock::time_point until() const;
  orvo::Error waitFd(short events);
  orvo::Error tlsError(int ret, const char* op, bool& retry);

  Context ctx_;
  int fd_;
  bool closed_ = false;
  std::unique_ptr<CancelGuard> guard_;
  Clock::time_point deadline_{};
  SSL_CTX* sslCtx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// What an authentication mechanism learns of the server.
struct ServerInfo {
  std::string Name;
  bool TLS = false;
  std::vector<std::string> Auth;
};

class Auth {
 public:
  virtual ~Auth() = default;
  // The mechanism's name and its initial response (none: no response).
  virtual orvo::Result<std::pair<std::string, std::optional<std::string>>> Start(
      const ServerInfo& server) = 0;
  // The answer to a challenge (more: the server expects one), or none when
  // done.
  virtual orvo::Result<std::optional<std::string>> Next(std::string_view fromServer, bool more) = 0;
};

// The PLAIN mechanism: it sends the password only over TLS or to a server
// named "localhost", "127.0.0.1" or "::1", and only to a server whose name
// is host.
std::shared_ptr<Auth> PlainAuth(std::string identity, std::string username, std::string password,
                                std::string host);

class Client;

// The writer of the message data: dot-stuffing, every line end sent as
// CRLF, the last line ended and the final "." line at Close.
class DataCloser {
 public:
  explicit DataCloser(Client& c) : c_(&c) {}
  orvo::Error Write(std::string_view p);
  // Ends the data and reads the reply, which must be 250; its text.
  orvo::Result<std::string> Close();

 private:
  orvo::Error flush();
  Client* c_;
  std::string buf_;
  bool lineStart_ = true;
  bool lastCR_ = false;
  bool closed_ = false;
};

class Client {
 public:
  // Connects to "host:port" (no time-out of its own) and reads the
  // greeting; the host part is the server name.
  static orvo::Result<std::unique_ptr<Client>> Dial(const Context& ctx, const std::string& address);
  // Reads the greeting, which must be 220; otherwise the connection is
  // closed and the failure returned.
  static orvo::Result<std::unique_ptr<Client>> NewClient(std::unique_ptr<Conn> conn,
                                                         std::string serverName);

  orvo::Error Hello(const std::string& localName);
  // Whether the server offers the extension, and its parameter text.
  std::pair<bool, std::string> Extension(const std::string& ext);
  orvo::Error StartTLS(const TLSConfig& cfg);
  orvo::Error Auth(smtp::Auth& a);
  orvo::Error Mail(const std::string& from);
  orvo::Error Rcpt(const std::string& to);
  orvo::Result<std::unique_ptr<DataCloser>> Data();
  // RSET: ends whatever transaction is open, so that the session can carry
  // the next message.
  orvo::Error Reset();
  orvo::Error Quit();
  orvo::Error Close();

  Conn& Connection() { return *conn_; }
  bool IsTLS() const { return tls_; }

 private:
  friend class DataCloser;
  Client(std::unique_ptr<Conn> conn, std::string serverName);
  // Sends the line (when not empty) and reads one reply; a code not
  // matching expect (1 to 3 leading digits; 0 takes any) is a ReplyError.
  orvo::Result<std::pair<int, std::string>> cmd(int expect, const std::string& line);
  orvo::Result<std::pair<int, std::string>> readReply(int expect);
  orvo::Error hello();
  orvo::Error ehlo();
  orvo::Error helo();
  void resetReader();

  std::unique_ptr<Conn> conn_;
  std::unique_ptr<lmtp::ReplyReader> reader_;
  bool tls_ = false;
  std::string serverName_;
  std::optional<std::map<std::string, std::string>> ext_;
  std::vector<std::string> auth_;
  std::string localName_ = "localhost";
  bool didHello_ = false;
  orvo::Error helloError_;
};

}  // namespace orvo::common::smtp
