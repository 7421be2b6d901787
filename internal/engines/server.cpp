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
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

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
// After a failed accept the listener waits this long before it accepts
// again, doubling up to the most while the failures go on.
constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(5);
constexpr auto kAcceptRetryMax = std::chrono::milliseconds(250);
// Threads serving the sockets; the handlers run on tasks of their own.
constexpr int kIOThreads = 2;
// A connection over a cap gets this long for its answer, and what it sends
// meanwhile is read up to this much; at most so many are answered at once.
constexpr auto kRefuseTime = std::chrono::seconds(1);
constexpr uint64_t kRefuseDrainBytes = 64 << 10;
constexpr int64_t kMaxRefusing = 256;
// A streamed body goes to the client in parts of about this size.
constexpr size_t kBodyPart = 64 << 10;
// The key of a request's body pipe in its context.
constexpr std::string_view kBodyKey = "body-stream";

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

}  // namespace

// A streamed body between the handler, on its task, and its connection. The
// handler hands over one part at a time and fills the next meanwhile; the
// connection sends the part and gives it back.
struct BodyPipe {
  // Fixed before the handler runs.
  Response* res = nullptr;
  bool streams = false;

  std::mutex mu;
  std::condition_variable given;  // a handed part went (or could not)
  Response::header_type head;     // the status and headers, from the first part
  std::string part;
  bool handed = false;         // part waits for the connection or is being sent
  bool started = false;        // a part was handed: the answer is chunked
  bool ended = false;          // the handler completed the body
  bool done = false;           // the handler returned
  std::string broken;          // why the connection takes no more, once it does not
  std::function<void()> wake;  // resumes the connection waiting for the handler

  // Resumes the waiting connection, if it waits; releases lk.
  void Notify(std::unique_lock<std::mutex>& lk) {
    auto w = std::move(wake);
    wake = nullptr;
    lk.unlock();
    if (w) w();
  }
};

BodyStream::BodyStream(const Context& ctx, Response& res) : res_(&res) {
  auto weak = ctx.ValueAs<std::weak_ptr<BodyPipe>>(std::string(kBodyKey));
  if (!weak) return;
  auto p = weak->lock();
  if (p && p->streams && p->res == &res) pipe_ = std::move(p);
}

orvo::Error BodyStream::Flush() {
  if (!pipe_ || res_->body().size() < kBodyPart) return nullptr;
  std::unique_lock lk(pipe_->mu);
  pipe_->given.wait(lk, [&] { return !pipe_->handed || !pipe_->broken.empty(); });
  if (!pipe_->broken.empty()) return Wrapf("write: {}", pipe_->broken);
  if (!pipe_->started) {
    pipe_->head = res_->base();
    pipe_->started = true;
  }
  pipe_->part.swap(res_->body());
  res_->body().clear();
  pipe_->handed = true;
  pipe_->Notify(lk);
  return nullptr;
}

void BodyStream::End() {
  if (!pipe_) return;
  std::lock_guard lk(pipe_->mu);
  pipe_->ended = true;
}

namespace {

class Server;

class Connection : public Conn, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& srv, tcp::socket sock, std::string ip, uint16_t port)
      : srv_(srv),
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

  // Serves the connection until it ends.
  asio::awaitable<void> Run();

 private:
  template <class Stream>
  asio::awaitable<void> Session(Stream& stream);
  // From now on Close leaves the descriptor alone: it is about to be closed
  // and its number may soon belong to another connection.
  void Finish() {
    std::lock_guard lk(mu_);
    finished_ = true;
  }

  Server& srv_;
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
         std::function<void()> done, uint64_t maxBody, ServerTimeouts timeouts, ServerLimits limits)
      : ctx_(std::move(ctx)),
        port_(port),
        ssl_(std::move(ssl)),
        router_(std::move(router)),
        done_(std::move(done)),
        maxBody_(maxBody),
        timeouts_(timeouts),
        limits_(limits) {}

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

  // Runs fn on a task of its own, so that a handler that waits (for the
  // database, for another server) holds no thread that serves the sockets.
  // False when no task could be started (fn did not run).
  bool Start(std::function<void()> fn);
  // Waits, holding no thread, until the handler of p has handed a part or
  // returned; the coroutine goes on on its own executor.
  asio::awaitable<void> Wait(BodyPipe& p);

 private:
  orvo::Error Listen();
  orvo::Error LoadCertificate();
  void AcceptNext();
  void Accepted(tcp::socket sock);
  // Runs the shared I/O context on the calling thread until it has no work.
  void RunIO();
  void Remove(const std::shared_ptr<Connection>& c) {
    std::lock_guard lk(mu_);
    if (conns_.erase(c) == 0) return;
    auto it = perIP_.find(c->RemoteIP());
    if (it != perIP_.end() && --it->second <= 0) perIP_.erase(it);
    cv_.notify_all();
  }

  Context ctx_;
  int64_t port_;
  std::optional<SSLParams> ssl_;
  Router router_;
  std::function<void()> done_;
  uint64_t maxBody_;
  ServerTimeouts timeouts_;
  ServerLimits limits_;

  // Every socket of the listener is served by this one context on a few
  // threads; each connection runs on a strand of its own.
  asio::io_context ioc_;
  asio::strand<asio::io_context::executor_type> acceptStrand_{asio::make_strand(ioc_)};
  tcp::acceptor acceptor_{acceptStrand_};
  asio::steady_timer timer_{acceptStrand_};
  std::chrono::milliseconds backoff_{0};
  std::optional<asio::ssl::context> sslCtx_;
  std::atomic<bool> shutting_{false};
  std::atomic<int64_t> refusing_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::shared_ptr<Connection>> conns_;
  std::map<std::string, int64_t> perIP_;
  common::TaskGroup handlers_;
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
  acceptor_.async_accept(asio::make_strand(ioc_), [this](boost::system::error_code ec,
                                                         tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // No descriptor left (EMFILE, ENFILE), no buffers (ENOBUFS, ENOMEM)
      // and the like pass once connections end: the pending clients wait
      // in the backlog meanwhile, and the listener tries again shortly.
      if (backoff_.count() == 0)
        journal::Debug(Wrapf("accept tcp :{}: {}; accepting again shortly", port_, ErrText(ec)));
      backoff_ =
          std::min(backoff_.count() == 0 ? kAcceptRetryFirst : backoff_ * 2, kAcceptRetryMax);
      timer_.expires_after(backoff_);
      timer_.async_wait([this](boost::system::error_code tec) {
        if (!tec && acceptor_.is_open()) AcceptNext();
      });
      return;
    }
    backoff_ = std::chrono::milliseconds(0);
    Accepted(std::move(sock));
    AcceptNext();
  });
}

// Answers status with text, ends the sending side and reads, for a while,
// what the client still sends and drops it: a close with unread bytes would
// reset the connection, and the client might lose the answer.
template <class Stream>
asio::awaitable<void> AnswerAndClose(Stream& stream, http::status status, std::string text,
                                     std::chrono::seconds writeTime,
                                     std::chrono::seconds drainTime = kDrainTime,
                                     uint64_t drainBytes = kDrainBytes) {
  auto& lowest = beast::get_lowest_layer(stream);
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  res.keep_alive(false);
  res.prepare_payload();
  boost::system::error_code ec;
  lowest.expires_after(writeTime);
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  lowest.expires_after(drainTime);
  std::array<char, 64 * 1024> scratch;
  for (uint64_t drained = 0; !ec && drained < drainBytes;)
    drained += co_await lowest.async_read_some(asio::buffer(scratch),
                                               asio::redirect_error(asio::use_awaitable, ec));
}

// Answers a connection over a cap and closes it.
asio::awaitable<void> Refuse(tcp::socket sock, std::atomic<int64_t>& refusing) {
  beast::tcp_stream stream(std::move(sock));
  co_await AnswerAndClose(stream, http::status::service_unavailable, "too many connections\n",
                          kRefuseTime, kRefuseTime, kRefuseDrainBytes);
  refusing.fetch_sub(1);
}

void Server::Accepted(tcp::socket sock) {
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
  auto ex = sock.get_executor();  // the connection's own strand
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lk(mu_);
    if (shutting_.load()) return;
    auto& fromIP = perIP_[ip];
    if (int64_t(conns_.size()) < limits_.MaxConns && fromIP < limits_.MaxConnsPerIP) {
      conn = std::make_shared<Connection>(*this, std::move(sock), ip, remote.port());
      conns_.insert(conn);
      fromIP++;
    } else if (fromIP == 0) {
      perIP_.erase(ip);
    }
  }
  if (!conn) {
    // An HTTPS client could not read a plain answer, and the refusals that
    // are still being answered are bounded too: those are closed at once.
    if (ssl_ || refusing_.load() >= kMaxRefusing) {
      sock.close(ec);
      return;
    }
    refusing_.fetch_add(1);
    asio::co_spawn(ex, Refuse(std::move(sock), refusing_), asio::detached);
    return;
  }
  asio::co_spawn(ex, conn->Run(), [this, conn](std::exception_ptr) { Remove(conn); });
}

bool Server::Start(std::function<void()> fn) {
  try {
    handlers_.Go(std::move(fn));
    return true;
  } catch (...) {
    return false;  // no thread could be started
  }
}

asio::awaitable<void> Server::Wait(BodyPipe& p) {
  auto initiate = [this, &p](auto handler) {
    using Handler = decltype(handler);
    auto h = std::make_shared<Handler>(std::move(handler));
    auto work = std::make_shared<asio::executor_work_guard<asio::any_io_executor>>(
        asio::any_io_executor(asio::get_associated_executor(*h, ioc_.get_executor())));
    auto resume = [h, work] {
      auto ex = work->get_executor();
      asio::post(ex, [h] { std::move (*h)(); });
      work->reset();
    };
    std::unique_lock lk(p.mu);
    if (p.handed || p.done) {
      lk.unlock();
      resume();
      return;
    }
    p.wake = std::move(resume);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate,
                                                                        asio::use_awaitable);
}

void Server::RunIO() {
  for (;;) {
    try {
      ioc_.run();
      return;
    } catch (const std::exception& e) {
      // One connection's fault ends neither the others nor the listener.
      journal::Debug(Wrapf("http server :{}: {}", port_, e.what()));
    }
  }
}

void Server::Serve() {
  std::once_flag once;
  auto done = [&] { std::call_once(once, [&] { done_(); }); };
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
  asio::post(acceptStrand_, [this] { AcceptNext(); });
  {
    std::vector<std::jthread> io;
    for (int i = 1; i < kIOThreads; i++) io.emplace_back([this] { RunIO(); });
    RunIO();
  }
  handlers_.Wait();
  done();
}

bool Server::Shutdown() {
  shutting_.store(true);
  asio::post(acceptStrand_, [this] {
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
  // The context holds the connection weakly: it may outlive the connection
  // (a context of the pass keeps its descendants until it ends), and the
  // connection's socket must not outlive the listener's I/O context.
  Context connCtx =
      common::WithValue(srv_.ctx(), std::string(ConnKey), std::weak_ptr<Conn>(shared_from_this()));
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
    if (ec == http::error::header_limit) {
      co_await AnswerAndClose(stream, http::status::request_header_fields_too_large,
                              "request header too large\n", to.IO);
      co_return;
    }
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
      co_await AnswerAndClose(stream, http::status::payload_too_large, "request body too large\n",
                              to.IO);
      co_return;
    }
    if (ec) throw boost::system::system_error(ec);
    Request req = parser.release();

    Response res;
    auto pipe = std::make_shared<BodyPipe>();
    pipe->res = &res;
    // An HTTP/1.0 client cannot take chunks (a close-delimited body would
    // hide a cut), and a HEAD answer has no body: both are held whole.
    pipe->streams = req.version() >= 11 && req.method() != http::verb::head;
    bool failed = false;
    bool ran = srv_.Start([&, pipe] {
      {
        auto [reqCtx, cancel] = common::WithCancel(
            common::WithValue(connCtx, std::string(kBodyKey), std::weak_ptr<BodyPipe>(pipe)));
        try {
          srv_.router()(reqCtx, req, res);
        } catch (...) {
          failed = true;
        }
        cancel();
      }
      std::unique_lock lk(pipe->mu);
      pipe->done = true;
      pipe->Notify(lk);
    });
    if (!ran) {
      co_await AnswerAndClose(stream, http::status::service_unavailable, "server too busy\n",
                              to.IO);
      co_return;
    }
    // The parts of a streamed body go as the handler hands them, until it
    // returns; the request, the response and the flags above are the
    // handler's until then.
    bool streamed = false;
    bool keep = false;
    uint64_t sent = 0;
    for (;;) {
      co_await srv_.Wait(*pipe);
      {
        std::lock_guard lk(pipe->mu);
        if (!pipe->handed) break;  // the handler returned
      }
      ec.clear();
      lowest.expires_after(to.IO);
      if (!streamed) {
        streamed = true;
        http::response<http::empty_body> head(std::move(pipe->head));
        keep = req.keep_alive() && head.keep_alive() && !srv_.ShuttingDown();
        head.version(req.version());
        head.keep_alive(keep);
        head.erase(http::field::content_length);
        head.chunked(true);
        http::response_serializer<http::empty_body> sr(head);
        co_await http::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
      }
      if (!ec)
        co_await asio::async_write(stream, http::make_chunk(asio::buffer(pipe->part)),
                                   asio::redirect_error(use_awaitable, ec));
      std::lock_guard lk(pipe->mu);
      sent += pipe->part.size();
      pipe->part.clear();
      pipe->handed = false;
      if (ec) pipe->broken = ErrText(ec);
      pipe->given.notify_all();
    }
    if (streamed) {
      std::string broken;
      bool ended = false;
      {
        std::lock_guard lk(pipe->mu);
        broken = pipe->broken;
        ended = pipe->ended;
      }
      if (broken.empty() && ended && !failed) {
        lowest.expires_after(to.IO);
        if (!res.body().empty())
          co_await asio::async_write(stream, http::make_chunk(asio::buffer(res.body())),
                                     use_awaitable);
        co_await asio::async_write(stream, http::make_chunk_last(), use_awaitable);
        if (!keep) break;
        continue;
      }
      // Without the last chunk the client sees the answer cut, never as
      // complete; the handler's error answer can no longer be sent.
      std::string what = fmt::format(
          "{} {}: answer cut after {} bytes of its body: ", std::string(req.method_string()),
          std::string(req.target()), sent);
      if (!broken.empty()) {
        journal::Debug(what + "write: " + broken);
      } else {
        std::string why = failed
                              ? std::string("the handler failed")
                              : std::to_string(res.result_int()) + " " + res.body().substr(0, 300);
        std::replace(why.begin(), why.end(), '\n', ' ');
        srv_.Report(what + why + "\n");
      }
      co_return;
    }
    // A handler that fails this way ends its connection without an answer.
    if (failed) co_return;
    keep = req.keep_alive() && res.keep_alive() && !srv_.ShuttingDown();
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

asio::awaitable<void> Connection::Run() {
  // The stream, and with it the descriptor, is closed only after Finish,
  // when Close can no longer reach it.
  if (asio::ssl::context* sslCtx = srv_.sslContext()) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock_)), *sslCtx);
    try {
      co_await Session(stream);
    } catch (...) {
    }
    Finish();
  } else {
    beast::tcp_stream stream(std::move(sock_));
    try {
      co_await Session(stream);
    } catch (...) {
    }
    Finish();
  }
}

}  // namespace

ConnPtr ConnFromContext(const Context& ctx) {
  auto c = ctx.ValueAs<std::weak_ptr<Conn>>(std::string(ConnKey));
  return c ? c->lock() : nullptr;
}

void SetBanCheck(BanCheck check) {
  std::lock_guard lk(gBanMu);
  gBanCheck = std::move(check);
}

void StartServer(const Context& ctx, int64_t port, std::optional<SSLParams> ssl, Router router,
                 std::function<void()> doneCallback, uint64_t maxBodyBytes, ServerTimeouts timeouts,
                 ServerLimits limits) {
  auto srv = std::make_shared<Server>(ctx, port, std::move(ssl), std::move(router),
                                      std::move(doneCallback), maxBodyBytes, timeouts, limits);
  std::jthread serving([srv] { srv->Serve(); });
  ctx.Wait();
  if (!srv->Shutdown()) srv->Report("service shutdown failed: context deadline exceeded\n");
  serving.join();
}

}  // namespace orvo::engines
