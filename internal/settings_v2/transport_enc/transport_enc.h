// TLS files and minimum version of the listeners.
#pragma once

#include <boost/describe.hpp>

#include "internal/settings_v2/base/value.h"

namespace orvo::settings_v2::transport_enc {

struct TransportEnc {
  base::StringValue TLSMinVer;
  // Certificate file of the TLS listeners.
  base::StringValue SslCert;
  // Key file of the TLS listeners.
  base::StringValue SslKey;
};
BOOST_DESCRIBE_STRUCT(TransportEnc, (), (TLSMinVer, SslCert, SslKey))

}  // namespace orvo::settings_v2::transport_enc
