// Settings of the webmail and desktop-client engines.
#pragma once

#include <boost/describe.hpp>

#include "internal/settings_v2/base/value.h"

namespace orvo::settings_v2::zarn {

// Holds leaves of the settings tree; PassEngines reads Enabled once while listing a pass's
// engines, so switching it adds or drops both engines only at a later pass.
struct Zarn {
  base::BoolValue Enabled;
  base::IntValue WebHttpPort;
  base::IntValue WebHttpsPort;
  base::IntValue DesktopHttpPort;
  base::IntValue DesktopHttpsPort;
  base::IntValue MaxSessionsPerUser;
};
BOOST_DESCRIBE_STRUCT(Zarn, (),
                      (Enabled, WebHttpPort, WebHttpsPort, DesktopHttpPort, DesktopHttpsPort,
                       MaxSessionsPerUser))

}  // namespace orvo::settings_v2::zarn
