// Settings of delivery-status notices.
#pragma once

#include <boost/describe.hpp>

#include "internal/settings_v2/base/value.h"

namespace orvo::settings_v2::reports {

struct Reports {
  base::BoolValue AllowNotifyExternalUsers;
  base::IntValue RetryBeforeNotify;
};
// The null check in DecodeDocument descends into described structs, so a new field belongs in this
// list too.
BOOST_DESCRIBE_STRUCT(Reports, (), (AllowNotifyExternalUsers, RetryBeforeNotify))

}  // namespace orvo::settings_v2::reports
