// Settings of the DAV web server.
#pragma once

#include <boost/describe.hpp>

#include "internal/settings_v2/base/value.h"

namespace orvo::settings_v2::http {

struct HTTP {
  base::IntValue PlainPort;
  base::IntValue SslPort;
};
BOOST_DESCRIBE_STRUCT(HTTP, (), (PlainPort, SslPort))

}  // namespace orvo::settings_v2::http
