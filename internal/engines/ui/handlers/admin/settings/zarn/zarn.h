// The webmail settings page: the ports of the webmail and desktop-client
// engines and the sessions a user may hold. The switch that runs them is on
// the main settings page.
#pragma once

#include <cstdint>

#include <boost/describe.hpp>

#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"

namespace orvo::engines::ui::handlers::admin::settings::zarn {

using router::Ctx;

struct zarnSettings {
  std::int64_t WebHttpPort = 0;
  std::int64_t WebHttpsPort = 0;
  std::int64_t DesktopHttpPort = 0;
  std::int64_t DesktopHttpsPort = 0;
  std::int64_t MaxSessionsPerUser = 0;
};
BOOST_DESCRIBE_STRUCT(zarnSettings, (),
                      (WebHttpPort, WebHttpsPort, DesktopHttpPort, DesktopHttpsPort,
                       MaxSessionsPerUser))

// The ports the engines use while a port setting is 0.
inline constexpr std::int64_t kWebHttpPort = 8080, kWebHttpsPort = 8081, kDesktopHttpPort = 9090,
                              kDesktopHttpsPort = 9091;

// GET /settings/zarn: a port of 0 shows as the port the engines use then.
orvo::Error Get(Ctx& c);
// POST /settings/zarn: an absent key keeps its setting.
orvo::Error Update(Ctx& c);

}  // namespace orvo::engines::ui::handlers::admin::settings::zarn
