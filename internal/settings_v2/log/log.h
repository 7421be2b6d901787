// What the servers log.
#pragma once

#include <boost/describe.hpp>

#include "internal/settings_v2/base/value.h"

namespace orvo::settings_v2::log {

struct Log {
  base::BoolValue ConnOpenClose;
};
BOOST_DESCRIBE_STRUCT(Log, (), (ConnOpenClose))

}  // namespace orvo::settings_v2::log
