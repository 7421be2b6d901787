// The settings whose record types belong to plugins.
#pragma once

#include <boost/describe.hpp>

#include "internal/settings_v2/base/plugin_lists.h"
#include "internal/settings_v2/base/value.h"

namespace orvo::settings_v2::system {

struct System {
  // The user-directory providers.
  base::UserDBList UserDBProviders;
  // The mail storages, one per mail domain.
  base::MailStorageList MailStorages;
  // The parameters of the SMTP queue plugin.
  base::SmtpQueue SmtpQueue;
};
BOOST_DESCRIBE_STRUCT(System, (), (UserDBProviders, MailStorages, SmtpQueue))

}  // namespace orvo::settings_v2::system
