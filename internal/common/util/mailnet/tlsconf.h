// TLS server configurations of the mail and web listeners from a certificate
// pair and a minimum version (the settings tree reads them from the settings).
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/common/trace/error.h"

namespace orvo::common::util::mailnet {

// Minimum-version names to protocol versions; "1.1" has no entry.
const std::map<std::string, int, std::less<>>& TLSVerMap();

// A server configuration with the certificate chain and key (PEM) of the
// files and the minimum version of minVer ("" means "1.3"; a name not in
// TLSVerMap sets no minimum of ours). A failed load is returned as the TLS
// library reports it.
orvo::Result<std::shared_ptr<boost::asio::ssl::context>> NewTLSConfig(std::string_view certFile,
                                                                      std::string_view keyFile,
                                                                      std::string_view minVer);

// Whether both files exist and are not directories.
bool CertKeyFilesExist(std::string_view certFile, std::string_view keyFile);

}  // namespace orvo::common::util::mailnet
