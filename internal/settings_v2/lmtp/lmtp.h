// Settings of local delivery over LMTP.
#pragma once

#include <boost/describe.hpp>

#include "internal/settings_v2/base/value.h"

namespace orvo::settings_v2::lmtp {

struct LMTP {
  base::BoolValue Delivery;
  base::StringValue Host;
  base::IntValue Port;
};
BOOST_DESCRIBE_STRUCT(LMTP, (), (Delivery, Host, Port))

}  // namespace orvo::settings_v2::lmtp
