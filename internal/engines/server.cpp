#include "internal/engines/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "internal/common/journal/journal.h"
#include "internal/common/task.h"

namespace orvo::engines {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace journal = orvo::common::journal;
using tcp = asio::ip::tcp;
using common::Context;

namespace {

constexpr auto kShutdownTimeout = std::chrono::seconds(1);
// How long a TLS close waits for the client's own close notice.
constexpr auto kTLSCloseWait = std::chrono::milliseconds(250);
// After refusing a body, what the client still sends is drained this long.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr uint64_t kDrainBytes = uint64_t(256) << 20;

std::mutex gBanMu;
BanCheck gBanCheck;

BanCheck CurrentBanCheck() {
  std::lock_guard lk(gBanMu);
  return gBanCheck;
}

// The error texts of the system calls, written the way the peers' logs do.
std::string ErrText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z')))
    m[0] = char(m[0] - 'A' + 'a');
  return m;
}

std::string ClientIP(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

class Server;

class Connection : public Conn, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& srv, std::shared_ptr<asio::io_context> ioc, tcp::socket sock, std::string ip,
             uint16_t port)
      : srv_(srv),
        ioc_(std::move(ioc)),
        sock_(std::move(sock)),
        fd_(sock_.native_handle()),
        ip_(std::move(ip)),
        port_(port) {}

  std::string RemoteIP() const override { return ip_; }
  uint16_t RemotePort() const override { return port_; }

  void Close() override {
    std::lock_guard lk(mu_);
    if (!finished_) ::shutdown(fd_, SHUT_RDWR);
  }

  // Between requests: the next request has not been read yet.
  bool Idle() const { return idle_.load(); }

  // Serves the connection on the calling task until it ends.
  void Run();

 private:
  template <class Stream>
  asio::awaitable<void> Session(Stream& stream);

  Server& srv_;
  std::shared_ptr<asio::io_context> ioc_;
  tcp::socket sock_;
  int fd_;
  std::string ip_;
  uint16_t port_;
  std::atomic<bool> idle_{true};
  std::mutex mu_;
  bool finished_ = false;
};

class Server {
 public:
  Server(Context ctx, int64_t port, std::optional<SSLParams> ssl, Router router,
         std::function<void()> done, uint64_t maxBody, ServerTimeouts timeouts)
      : ctx_(std::move(ctx)),
        port_(port),
        ssl_(std::move(ssl)),
        router_(std::move(router)),
        done_(std::move(done)),
        maxBody_(maxBody),
        timeouts_(timeouts),
        timer_(ioc_) {}

  // The serving task: listens, accepts until shut down, waits for the
  // connections and then calls the done callback.
  void Serve();
  // Stops accepting, closes idle connections and waits for the others up to
  // the shutdown time-out; false when it expired (the rest are then closed).
  bool Shutdown();

  void Report(const std::string& msg) const {
    if (ssl_)
      journal::HTTPSServerError(msg);
    else
      journal::HTTPServerError(msg);
  }

  const Context& ctx() const { return ctx_; }
  const Router& router() const { return router_; }
  uint64_t maxBody() const { return maxBody_; }
  const ServerTimeouts& timeouts() const { return timeouts_; }
  asio::ssl::context* sslContext() { return sslCtx_ ? &*sslCtx_ : nullptr; }
  bool ShuttingDown() const { return shutting_.load(); }

 private:
  orvo::Error Listen();
  orvo::Error LoadCertificate();
  void AcceptNext();
  void Accepted(std::shared_ptr<asio::io_context> ioc, tcp::socket sock);
  void Remove(const std::shared_ptr<Connection>& c) {
    std::lock_guard lk(mu_);
    conns_.erase(c);
    cv_.notify_all();
  }

  Context ctx_;
  int64_t port_;
  std::optional<SSLParams> ssl_;
  Router router_;
  std::function<void()> done_;
  uint64_t maxBody_;
  ServerTimeouts timeouts_;

  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  asio::steady_timer timer_;
  std::chrono::milliseconds backoff_{0};
  std::optional<asio::ssl::context> sslCtx_;
  std::atomic<bool> shutting_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::shared_ptr<Connection>> conns_;
  common::TaskGroup connTasks_;
};

orvo::Error Server::Listen() {
  boost::system::error_code ec;
  auto port = static_cast<uint16_t>(port_);
  if (port_ < 0 || port_ > 65535) return Wrapf("listen tcp :{}: invalid port", port_);
  // Every local address: dual-stack IPv6 when the host has it, else IPv4.
  for (auto family : {tcp::v6(), tcp::v4()}) {
    acceptor_.close(ec);
    ec.clear();
    acceptor_.open(family, ec);
    if (ec) continue;
    if (family == tcp::v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    ec.clear();
    acceptor_.bind(tcp::endpoint(family, port), ec);
    if (ec == asio::error::address_in_use) break;
    if (ec) continue;
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return {};
  }
  acceptor_.close();
  return Wrapf("listen tcp :{}: bind: {}", port_, ErrText(ec));
}

orvo::Error Server::LoadCertificate() {
  for (const std::string* path : {&ssl_->Cert, &ssl_->Key}) {
    std::FILE* f = std::fopen(path->c_str(), "rb");
    if (!f) {
      std::string m = std::strerror(errno);
      if (!m.empty()) m[0] = char(std::tolower(static_cast<unsigned char>(m[0])));
      return Wrapf("open {}: {}", *path, m);
    }
    std::fclose(f);
  }
  sslCtx_.emplace(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  sslCtx_->use_certificate_chain_file(ssl_->Cert, ec);
  if (!ec) sslCtx_->use_private_key_file(ssl_->Key, asio::ssl::context::pem, ec);
  if (ec) {
    sslCtx_.reset();
    return Wrapf("tls: {}", ec.message());
  }
  return {};
}

void Server::AcceptNext() {
  // Each connection gets an I/O context of its own, served by its own task.
  auto cioc = std::make_shared<asio::io_context>(1);
  acceptor_.async_accept(*cioc, [this, cioc](boost::system::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Running out of descriptors and the like pass; try again shortly.
      backoff_ = std::min(backoff_.count() == 0 ? std::chrono::milliseconds(5) : backoff_ * 2,
                          std::chrono::milliseconds(1000));
      timer_.expires_after(backoff_);
      timer_.async_wait([this](boost::system::error_code tec) {
        if (!tec && acceptor_.is_open()) AcceptNext();
      });
      return;
    }
    backoff_ = std::chrono::milliseconds(0);
    Accepted(cioc, std::move(sock));
    AcceptNext();
  });
}

void Server::Accepted(std::shared_ptr<asio::io_context> ioc, tcp::socket sock) {
  boost::system::error_code ec;
  auto remote = sock.remote_endpoint(ec);
  if (ec) return;  // the client is already gone
  std::string ip = ClientIP(remote.address());
  if (BanCheck check = CurrentBanCheck()) {
    bool banned = false;
    try {
      auto r = check(ctx_, ip);
      banned = r && *r;
    } catch (...) {
      banned = false;
    }
    if (banned) {
      sock.close(ec);
      return;
    }
  }
  auto conn =
      std::make_shared<Connection>(*this, std::move(ioc), std::move(sock), ip, remote.port());
  {
    std::lock_guard lk(mu_);
    if (shutting_.load()) return;
    conns_.insert(conn);
  }
  connTasks_.Go([this, conn] {
    conn->Run();
    Remove(conn);
  });
}

void Server::Serve() {
  std::once_flag once;
  auto done = [&] { std::call_once(once, [&] { done_(); }); };
  try {
    if (auto err = Listen()) {
      Report(fmt::format("listen failed: {}\n", err.Text()));
      done();
      return;
    }
    if (ssl_) {
      if (auto err = LoadCertificate()) {
        boost::system::error_code ec;
        acceptor_.close(ec);
        Report(fmt::format("listen failed: {}\n", err.Text()));
        done();
        return;
      }
    }
    AcceptNext();
    ioc_.run();
  } catch (const std::exception& e) {
    boost::system::error_code ec;
    acceptor_.close(ec);
    Report(fmt::format("listen failed: {}\n", e.what()));
  }
  connTasks_.Wait();
  done();
}

bool Server::Shutdown() {
  shutting_.store(true);
  asio::post(ioc_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    timer_.cancel();
  });
  auto deadline = std::chrono::steady_clock::now() + kShutdownTimeout;
  std::unique_lock lk(mu_);
  for (;;) {
    for (const auto& c : conns_)
      if (c->Idle()) c->Close();
    if (conns_.empty()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    cv_.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(20)));
  }
  for (const auto& c : conns_) c->Close();
  return false;
}

template <class Stream>
asio::awaitable<void> Connection::Session(Stream& stream) {
  using asio::use_awaitable;
  constexpr bool tls = !std::is_same_v<Stream, beast::tcp_stream>;
  auto& lowest = beast::get_lowest_layer(stream);
  const ServerTimeouts& to = srv_.timeouts();
  if constexpr (tls) {
    lowest.expires_after(to.Header);
    co_await stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);
  }
  Context connCtx =
      common::WithValue(srv_.ctx(), std::string(ConnKey), ConnPtr(shared_from_this()));
  beast::flat_buffer buffer;
  for (;;) {
    if (srv_.ShuttingDown()) break;
    idle_.store(true);
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(to.MaxHeaderBytes));
    parser.body_limit(srv_.maxBody());
    boost::system::error_code ec;
    lowest.expires_after(to.Header);
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(use_awaitable, ec));
    idle_.store(false);
    if (!ec && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
      lowest.expires_after(to.IO);
      co_await http::async_write(stream, cont, use_awaitable);
    }
    if (!ec) {
      lowest.expires_after(to.IO);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    }
    if (ec == http::error::body_limit) {
      // The rest of the body is not read: the answer ends the connection.
      Response tooLarge{http::status::payload_too_large, 11};
      tooLarge.set(http::field::content_type, "text/plain; charset=utf-8");
      tooLarge.body() = "request body too large\n";
      tooLarge.keep_alive(false);
      tooLarge.prepare_payload();
      lowest.expires_after(to.IO);
      co_await http::async_write(stream, tooLarge, asio::redirect_error(use_awaitable, ec));
      // A close with unread bytes would reset the connection, and the client
      // might lose the answer: what it still sends is read, for a while, and
      // dropped.
      lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
      lowest.expires_after(kDrainTime);
      std::array<char, 64 * 1024> scratch;
      for (uint64_t drained = 0; !ec && drained < kDrainBytes;)
        drained += co_await lowest.async_read_some(asio::buffer(scratch),
                                                   asio::redirect_error(use_awaitable, ec));
      co_return;
    }
    if (ec) throw boost::system::system_error(ec);
    Request req = parser.release();

    Response res;
    {
      auto [reqCtx, cancel] = common::WithCancel(connCtx);
      try {
        srv_.router()(reqCtx, req, res);
      } catch (...) {
        // A handler that fails this way ends its connection without an answer.
        cancel();
        co_return;
      }
      cancel();
    }
    bool keep = req.keep_alive() && res.keep_alive() && !srv_.ShuttingDown();
    res.version(req.version());
    res.keep_alive(keep);
    if (!res.chunked()) res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();
    lowest.expires_after(to.IO);
    co_await http::async_write(stream, res, use_awaitable);
    if (!keep) break;
  }
  boost::system::error_code ec;
  if constexpr (tls) {
    lowest.expires_after(kTLSCloseWait);
    co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
  } else {
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
}

void Connection::Run() {
  auto finish = [](std::exception_ptr) {};
  if (asio::ssl::context* sslCtx = srv_.sslContext()) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock_)), *sslCtx);
    asio::co_spawn(*ioc_, Session(stream), finish);
    ioc_->run();
    std::lock_guard lk(mu_);
    finished_ = true;
  } else {
    beast::tcp_stream stream(std::move(sock_));
    asio::co_spawn(*ioc_, Session(stream), finish);
    ioc_->run();
    std::lock_guard lk(mu_);
    finished_ = true;
  }
  // The stream, and with it the descriptor, is closed only now, after Close
  // can no longer reach it.
}

}  // namespace

ConnPtr ConnFromContext(const Context& ctx) {
  auto c = ctx.ValueAs<ConnPtr>(std::string(ConnKey));
  return c ? *c : nullptr;
}

void SetBanCheck(BanCheck check) {
  std::lock_guard lk(gBanMu);
  gBanCheck = std::move(check);
}

void StartServer(const Context& ctx, int64_t port, std::optional<SSLParams> ssl, Router router,
                 std::function<void()> doneCallback, uint64_t maxBodyBytes,
                 ServerTimeouts timeouts) {
  auto srv = std::make_shared<Server>(ctx, port, std::move(ssl), std::move(router),
                                      std::move(doneCallback), maxBodyBytes, timeouts);
  std::jthread serving([srv] { srv->Serve(); });
  ctx.Wait();
  if (!srv->Shutdown()) srv->Report("service shutdown failed: context deadline exceeded\n");
  serving.join();
}

}  // namespace orvo::engines
