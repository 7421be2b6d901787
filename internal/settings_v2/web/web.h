// Names the web interface shows.
#pragma once

#include <boost/describe.hpp>

#include "internal/settings_v2/base/value.h"

namespace orvo::settings_v2::web {

struct Web {
  // Display name of the inbox folder.
  base::StringValue InboxCn;
};
BOOST_DESCRIBE_STRUCT(Web, (), (InboxCn))

}  // namespace orvo::settings_v2::web
