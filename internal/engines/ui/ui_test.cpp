/*
 * Runs the administration router behind a real listener on a loopback port and checks what a
 * client receives over TCP: statuses, bodies, redirects, static files, and the answers given once
 * a restart is requested. The fixture registers the real routes plus two that fail on purpose,
 * serves them from a second thread, and stops that thread by cancelling its context. Requests go
 * through Fetch, which opens a connection of its own for each. The restart flag is shared by the
 * test body, the router and the routes, so a test can flip it while the server runs.
 */
#include "internal/engines/ui/ui.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>
#include <thread>

#include "internal/engines/ui/tools/tools.h"
#include "tests/testsupport/net.h"

namespace orvo::engines::ui {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Reply {
  unsigned status = 0;
  // Keyed by the name exactly as the server spelled it, so lookups are case-sensitive; a repeated
  // header keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;
};

// One request over a new connection; status 0 when the server closed it
// without a reply.
Reply Fetch(int port, http::verb method, const std::string& target,
            std::vector<std::pair<std::string, std::string>> headers = {}, bool withBody = false) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(port)));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (auto& [k, v] : headers) req.set(k, v);
  if (withBody) req.body() = "{}";
  // prepare_payload would overwrite a Content-Length given by the caller. Skipping it lets a test
  // announce a length that differs from the body really sent.
  if (!req.count(http::field::content_length)) req.prepare_payload();
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  beast::error_code ec;
  // Read with an error code, because the throwing overload would end the test where status 0 is
  // the wanted result.
  http::read(sock, buf, res, ec);
  Reply r;
  if (ec) return r;
  r.status = res.result_int();
  for (const auto& f : res) r.headers[std::string(f.name_string())] = std::string(f.value());
  r.body = res.body();
  return r;
}

// Starts one server per test. Members are destroyed in reverse order, so the thread goes before
// the router and the context it uses; a new member the thread needs belongs above thread_.
class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = held_.port();
    restart_ = std::make_shared<std::atomic<bool>>(false);
    router_ = NewRouter(ctx_, restart_);
    RegisterRoutes(*router_, restart_);
    // Neither added route writes a response: this one throws and the next returns an error, the
    // two ways a handler can leave the client without an answer.
    router_->Add("GET", "/backend/test/panic",
                 [](router::Ctx&) -> orvo::Error { throw std::runtime_error("handler fault"); });
    router_->Add("GET", "/backend/test/plain",
                 [](router::Ctx&) { return orvo::NewError("given up without an answer"); });
    // The thread reads the fixture's members, so the port, the flag and the routes must be in
    // place before it starts.
    thread_ = std::jthread([this] {
      StartServer(
          ctx_, port_, std::nullopt, router_->Handler(), [] {}, kMaxBodyBytes, Timeouts());
    });
    // Waits until the listener takes connections.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end;) {
      asio::io_context ioc;
      tcp::socket s(ioc);
      beast::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(port_)), ec);
      if (!ec) return;
      std::this_thread::yield();
    }
    // A fatal failure in SetUp skips the test body, but gtest still runs TearDown, so the thread
    // is stopped and joined in this case too.
    FAIL() << "the listener did not start";
  }
  void TearDown() override {
    // The cancel must precede the join, which would otherwise wait for a server nobody told to
    // stop.
    run_.second();
    thread_.join();
  }

  // Declared before ctx_, which is a reference into this pair and is bound during construction.
  std::pair<common::Context, common::CancelFunc> run_ =
      common::WithCancel(common::Context::Background());
  common::Context& ctx_ = run_.first;
  // Kept bound until the server listens on it, so no other test takes it.
  testsupport::HeldPort held_;
  int port_ = 0;
  RestartFlag restart_;
  std::unique_ptr<router::Router> router_;
  std::jthread thread_;
};

const std::string kNotFound = R"({"error":"Not Found","result":[]})";

// An empty body in a case means the body is not compared, while an empty location means the header
// must be absent or empty. The unknown admin path expects 401 rather than 404, so authentication
// comes before the route lookup. Ping is asked again last to show that the server outlives the
// handler that threw.
TEST_F(Server, EnvelopeRedirectsAndFaultsOverRealSockets) {
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string body, location;
  } cases[] = {
      {http::verb::get, "/backend/ping", 200, R"({"error":"","result":true})", ""},
      {http::verb::post, "/backend/ping", 405, R"({"error":"Method Not Allowed","result":[]})", ""},
      {http::verb::get, "/backend/nothing", 404, kNotFound, ""},
      {http::verb::get, "/backendx", 404, kNotFound, ""},
      {http::verb::get, "/backend/admin/server_meta", 401,
       R"({"error":"Unauthorized","result":[]})", ""},
      {http::verb::get, "/backend/admin/nothing", 401, R"({"error":"Unauthorized","result":[]})",
       ""},
      {http::verb::get, "/domains/list?tab=2", 307, "", "/?redirect=/domains/list?tab=2"},
      {http::verb::post, "/anything", 307, "", "/?redirect=/anything"},
      {http::verb::get, "/mockServiceWorker.js", 307, "", "/?redirect=/mockServiceWorker.js"},
      {http::verb::get, "/assets", 301, "", "/assets/"},
      {http::verb::get, "/backend/test/panic", 500,
       R"({"error":"Internal Server Error","result":[]})", ""},
      {http::verb::get, "/backend/test/plain", 500,
       R"({"error":"Internal Server Error","result":[]})", ""},
      {http::verb::get, "/backend/ping", 200, R"({"error":"","result":true})", ""},
  };
  for (const auto& c : cases) {
    auto r = Fetch(port_, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    EXPECT_EQ(r.headers["Location"], c.location) << c.target;
  }
  auto index = Fetch(port_, http::verb::get, "/");
  EXPECT_EQ(index.status, 200u);
  EXPECT_NE(index.body.find("<title>Orvo administration</title>"), std::string::npos);
  auto shared = Fetch(port_, http::verb::get, "/assets/shared/client.js");
  EXPECT_EQ(shared.status, 200u);
  EXPECT_EQ(shared.headers["Content-Type"], "text/javascript; charset=utf-8");
  auto icon = Fetch(port_, http::verb::get, "/favicon.ico");
  EXPECT_EQ(icon.status, 200u);
  // The length is given because the literal begins with a zero byte; without it the string would
  // be empty.
  EXPECT_EQ(icon.body.substr(0, 4), std::string("\0\0\1\0", 4));
  // A body announced beyond the bound is refused before a byte of it.
  auto big = Fetch(port_, http::verb::post, "/backend/auth/ui/login",
                   {{"Content-Length", std::to_string((uint64_t(32) << 20) + 1)}});
  // The announced length is 32 * 1048576 + 1 = 33554433 bytes, while Fetch sends no body at all,
  // so the refusal can rest on the header alone.
  EXPECT_EQ(big.status, 413u);
}

TEST_F(Server, AfterARestartRequestEverythingIs503ButPreflights) {
  // Set on the running server: the router holds the same atomic, so the next request already sees
  // it. The admin path then gives 503 where it gave 401 before.
  restart_->store(true);
  const std::string restarting = R"({"error":"Server is restarting","result":[]})";
  for (std::string target : {"/backend/ping", "/", "/backend/admin/server_meta"}) {
    auto r = Fetch(port_, http::verb::get, target);
    EXPECT_EQ(r.status, 503u) << target;
    EXPECT_EQ(r.body, restarting) << target;
  }
  auto pre =
      Fetch(port_, http::verb::options, "/backend/auth/ui/login",
            {{"Origin", "http://localhost:7777"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(pre.status, 204u);
  EXPECT_EQ(pre.headers["Access-Control-Allow-Origin"], "http://localhost:7777");
  EXPECT_EQ(pre.headers["Access-Control-Allow-Credentials"], "true");
  EXPECT_EQ(pre.headers["Access-Control-Allow-Methods"], "GET,HEAD,PUT,PATCH,POST,DELETE");
  // An origin that is not accepted still gets 204, but without the allow header, and it is that
  // absence that makes a browser block the call.
  auto other =
      Fetch(port_, http::verb::options, "/backend/auth/ui/login",
            {{"Origin", "http://localhost:9999"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(other.status, 204u);
  EXPECT_EQ(other.headers.count("Access-Control-Allow-Origin"), 0u);
}

}  // namespace
}  // namespace orvo::engines::ui
