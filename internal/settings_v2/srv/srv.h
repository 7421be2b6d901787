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
  // Seconds a client session waits at most for one answer of a database
  // (a statement, a row, a free pooled connection) before it tells the
  // client the service is unavailable; 0 or less means 30.
  base::IntValue DBTimeoutSec;
};
BOOST_DESCRIBE_STRUCT(Srv, (),
                      (ServerName, MsgSizeLimit, VarDir, LocalhostIP, MigrationMode, DBTimeoutSec))

}  // namespace orvo::settings_v2::srv
