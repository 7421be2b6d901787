// The TLS server configuration of the listeners from the certificate pair and
// the minimum version in the settings, read at each call.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>

#include "internal/common/trace/error.h"

namespace orvo::settings_v2 {

// The files of TransportEnc.SslCert and TransportEnc.SslKey both exist.
bool CertKeyExists();

// NewTLSConfig with the files and TransportEnc.TLSMinVer, read at each call.
orvo::Result<std::shared_ptr<boost::asio::ssl::context>> GetTLSConfig();

}  // namespace orvo::settings_v2
