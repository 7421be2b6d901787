// Login settings: master users, shared access, TLS, failed-login counting.
#pragma once

#include <boost/describe.hpp>

#include "internal/settings_v2/base/value.h"

namespace orvo::settings_v2::auth {

// Failed-login counting and bans.
struct Security {
  base::BoolValue Enable;
  // Failed logins at which the client address is banned.
  base::IntValue MaxFailedAuthAttempts;
  // How long a failed login counts.
  base::IntValue FailedAuthLookupMinutes;
  // Length of a ban.
  base::IntValue BanTimeMinutes;
  // Client addresses or CIDR networks never counted nor banned.
  base::StringList FailedAuthWhitelist;
};
BOOST_DESCRIBE_STRUCT(Security, (),
                      (Enable, MaxFailedAuthAttempts, FailedAuthLookupMinutes, BanTimeMinutes,
                       FailedAuthWhitelist))

struct Auth {
  // Separator between the user and the master user in a master login.
  base::StringValue MasterUserSep;
  base::BoolValue AllowCrossDomainSharedAccess;
  base::BoolValue NeedTLS;
  auth::Security Security;
};
BOOST_DESCRIBE_STRUCT(Auth, (), (MasterUserSep, AllowCrossDomainSharedAccess, NeedTLS, Security))

}  // namespace orvo::settings_v2::auth
