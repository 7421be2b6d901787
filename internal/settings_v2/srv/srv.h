// The server's own settings: host name, message size limit, folders, migration mode.
#pragma once

#include <boost/describe.hpp>

#include "internal/settings_v2/base/value.h"

namespace orvo::settings_v2::srv {

struct Srv {
  // The server's host name; empty after loading means the defaults are written.
  base::StringValue ServerName;
  // Largest message size in megabytes.
  base::IntValue MsgSizeLimit;
  base::StringValue VarDir;
  base::StringValue LocalhostIP;
  base::BoolValue MigrationMode;
};
BOOST_DESCRIBE_STRUCT(Srv, (), (ServerName, MsgSizeLimit, VarDir, LocalhostIP, MigrationMode))

}  // namespace orvo::settings_v2::srv
