// Settings of the IMAP server.
#pragma once

#include <cstdint>

#include <boost/describe.hpp>

#include "internal/settings_v2/base/value.h"

namespace orvo::settings_v2::imap {

struct IMAP {
  base::StringValue ListenIP;
  base::IntValue PlainListenPort;
  base::IntValue SslListenPort;
  base::IntValue MaxClients;
  // Of those, how many one client address may hold at once; 0 or less
  // takes the default (kDefaultMaxClientsPerIP).
  base::IntValue MaxClientsPerIP;
  // Folder hierarchy separator.
  base::StringValue PathSep;
};
BOOST_DESCRIBE_STRUCT(IMAP, (),
                      (ListenIP, PlainListenPort, SslListenPort, MaxClients, MaxClientsPerIP,
                       PathSep))

// What a stored settings document without MaxClientsPerIP gets: room for
// an office behind one address, each desk with a client of several
// connections.
inline constexpr int64_t kDefaultMaxClientsPerIP = 100;

}  // namespace orvo::settings_v2::imap
