/*
 * Builds a server-side TLS context in a fixed order: certificate chain, then key, then protocol
 * floor, with the first failed load ending the work. The names for the floor come from one static
 * table.
 */
#include "internal/common/util/mailnet/tlsconf.h"

#include <openssl/ssl.h>

#include "internal/common/helpers/helpers.h"

namespace orvo::common::util::mailnet {

// The transparent std::less<> lets find take a string_view without building a string.
const std::map<std::string, int, std::less<>>& TLSVerMap() {
  static const std::map<std::string, int, std::less<>> m = {
      {"1.0", TLS1_VERSION}, {"1.2", TLS1_2_VERSION}, {"1.3", TLS1_3_VERSION}};
  return m;
}

orvo::Result<std::shared_ptr<boost::asio::ssl::context>> NewTLSConfig(std::string_view certFile,
                                                                      std::string_view keyFile,
                                                                      std::string_view minVer) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(std::string(certFile), ec);
  // The key loads second because OpenSSL compares it with a certificate already in the context, so
  // a key of the same type from another pair fails here.
  if (!ec) ctx->use_private_key_file(std::string(keyFile), ssl::context::pem, ec);
  if (ec) return Fail(NewError(ec.message()));
  if (minVer.empty()) minVer = "1.3";
  if (auto it = TLSVerMap().find(minVer); it != TLSVerMap().end())
    SSL_CTX_set_min_proto_version(ctx->native_handle(), it->second);
  return ctx;
}

bool CertKeyFilesExist(std::string_view certFile, std::string_view keyFile) {
  return helpers::FileExists(std::string(certFile)) && helpers::FileExists(std::string(keyFile));
}

}  // namespace orvo::common::util::mailnet
