/*
 * Checks the TLS contexts with real files and a real client. The fixture has the openssl tool
 * write a fresh self-signed pair for each test, and the handshake test runs an Asio server thread
 * against a Python client on the loopback address. Both tools must therefore be installed where
 * the tests run.
 */
#include "internal/common/util/mailnet/tlsconf.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <cstdlib>
#include <thread>

#include "tests/testsupport/python.h"

namespace orvo::common::util::mailnet {
namespace {

namespace asio = boost::asio;

class TLSConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
        " -keyout " +
        key_ + " -out " + cert_ + " >/dev/null 2>&1";
    // A fatal failure in SetUp keeps the test body from running, so a missing openssl tool is not
    // mistaken for a failed load.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // The TLS version a Python client gets from a server with cfg, or
  // "refused" when the handshake fails.
  std::string Handshake(const std::shared_ptr<asio::ssl::context>& cfg, std::string_view maxVer) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which the client is told below. The acceptor
    // listens from here on, so a client that connects before the thread reaches accept waits in
    // the backlog.
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    // The thread is declared last, so it is joined before the acceptor and io_context it refers to
    // are destroyed.
    std::jthread server([&] {
      asio::ssl::stream<asio::ip::tcp::socket> s(io, *cfg);
      boost::system::error_code ec;
      acc.accept(s.lowest_layer(), ec);
      // A failed handshake only sets ec; the verdict is taken from what the client prints.
      if (!ec) s.handshake(asio::ssl::stream_base::server, ec);
    });
    return testsupport::RunPython(
        R"(
import socket, ssl, sys
port, maxver = sys.stdin.read().split()
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.minimum_version = ssl.TLSVersion.TLSv1_2
ctx.maximum_version = getattr(ssl.TLSVersion, maxver)
try:
    with socket.create_connection(("127.0.0.1", int(port))) as s:
        with ctx.wrap_socket(s) as t:
            print(t.version())
except (ssl.SSLError, ConnectionError):
    print("refused")
)",
        std::to_string(acc.local_endpoint().port()) + " " + std::string(maxVer));
  }

  // dir_ must stay first: members are initialised in declaration order, and both paths are built
  // from it.
  testsupport::TempDir dir_;
  std::string cert_ = (dir_.path() / "cert.pem").string();
  std::string key_ = (dir_.path() / "key.pem").string();
};

TEST_F(TLSConfig, MinimumVersionFromTheTable) {
  // A name outside the table leaves the library's own default.
  asio::ssl::context plain(asio::ssl::context::tls_server);
  // Read at run time, since the build or the system configuration of OpenSSL can change this
  // default.
  const int libraryDefault = SSL_CTX_get_min_proto_version(plain.native_handle());
  struct Case {
    std::string_view setting;
    int want;
  } cases[] = {{"", TLS1_3_VERSION},  {"1.3", TLS1_3_VERSION}, {"1.2", TLS1_2_VERSION},
               {"1.0", TLS1_VERSION}, {"1.1", libraryDefault}, {"junk", libraryDefault}};
  for (const auto& c : cases) {
    auto cfg = NewTLSConfig(cert_, key_, c.setting);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(SSL_CTX_get_min_proto_version((*cfg)->native_handle()), c.want) << c.setting;
  }
  EXPECT_EQ(TLSVerMap().size(), 3u);
}

TEST_F(TLSConfig, HandshakesHonourTheMinimum) {
  auto strict = NewTLSConfig(cert_, key_, "").value();
  // A client capped at TLS 1.2 has no version in common with a floor of 1.3. The newline comes
  // from Python's print.
  EXPECT_EQ(Handshake(strict, "TLSv1_2"), "refused\n");
  EXPECT_EQ(Handshake(strict, "TLSv1_3"), "TLSv1.3\n");
  auto lax = NewTLSConfig(cert_, key_, "1.2").value();
  EXPECT_EQ(Handshake(lax, "TLSv1_2"), "TLSv1.2\n");
}

TEST_F(TLSConfig, LoadFailures) {
  EXPECT_FALSE(NewTLSConfig(dir_.path().string() + "/missing.pem", key_, ""));
  // The certificate file holds no private key, so the key load fails although the file exists.
  EXPECT_FALSE(NewTLSConfig(cert_, cert_, ""));
  testsupport::WriteFile(dir_.path() / "other.pem", "not a key");
  EXPECT_FALSE(NewTLSConfig(cert_, (dir_.path() / "other.pem").string(), ""));

  EXPECT_TRUE(CertKeyFilesExist(cert_, key_));
  EXPECT_FALSE(CertKeyFilesExist(cert_, dir_.path().string()));
  EXPECT_FALSE(CertKeyFilesExist(cert_, ""));
}

}  // namespace
}  // namespace orvo::common::util::mailnet
