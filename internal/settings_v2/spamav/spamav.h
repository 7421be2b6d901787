// Settings of the milter scan.
#pragma once

#include <boost/describe.hpp>

#include "internal/settings_v2/base/value.h"

namespace orvo::settings_v2::spamav {

struct SpamAV {
  base::BoolValue MilterScan;
  // Address of the milter service.
  base::StringValue MilterHostPort;
  base::IntValue MilterNetTimeout;
  base::StringValue SpamScoreMimeHeader;
};
BOOST_DESCRIBE_STRUCT(SpamAV, (),
                      (MilterScan, MilterHostPort, MilterNetTimeout, SpamScoreMimeHeader))

}  // namespace orvo::settings_v2::spamav
