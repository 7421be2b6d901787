/*
 * Passes the TransportEnc paths to the mailnet helpers. CertKeyExists answers only whether the
 * files are there; GetTLSConfig builds the context and can still return an error.
 */
#include "internal/settings_v2/tlsconf.h"

#include "internal/common/util/mailnet/tlsconf.h"
#include "internal/settings_v2/settings.h"

namespace orvo::settings_v2 {

bool CertKeyExists() {
  const auto& te = S->TransportEnc;
  return common::util::mailnet::CertKeyFilesExist(te.SslCert.Get(), te.SslKey.Get());
}

orvo::Result<std::shared_ptr<boost::asio::ssl::context>> GetTLSConfig() {
  const auto& te = S->TransportEnc;
  return common::util::mailnet::NewTLSConfig(te.SslCert.Get(), te.SslKey.Get(), te.TLSMinVer.Get());
}

}  // namespace orvo::settings_v2
