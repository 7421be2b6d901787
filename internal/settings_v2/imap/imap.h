// Settings of the IMAP server.
#pragma once

#include <boost/describe.hpp>

#include "internal/settings_v2/base/value.h"

namespace orvo::settings_v2::imap {

struct IMAP {
  base::StringValue ListenIP;
  base::IntValue PlainListenPort;
  base::IntValue SslListenPort;
  base::IntValue MaxClients;
  // Folder hierarchy separator.
  base::StringValue PathSep;
};
BOOST_DESCRIBE_STRUCT(IMAP, (), (ListenIP, PlainListenPort, SslListenPort, MaxClients, PathSep))

}  // namespace orvo::settings_v2::imap
