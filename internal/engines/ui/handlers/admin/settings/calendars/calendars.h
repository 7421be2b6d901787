// The calendar settings page: the defaults that new calendars get and the
// local part of the address that sends calendar mail.
#pragma once

#include <cstdint>
#include <string>

#include <boost/describe.hpp>

#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"

namespace orvo::engines::ui::handlers::admin::settings::calendars {

using router::Ctx;

struct calsSettings {
  bool AllowFreebusy = false;
  std::int64_t ShowFromNWeeks = 0;
  std::int64_t ShowToNWeeks = 0;
  std::string SenderLP;
};
BOOST_DESCRIBE_STRUCT(calsSettings, (), (AllowFreebusy, ShowFromNWeeks, ShowToNWeeks, SenderLP))

// GET /settings/calendars: a stored empty sender local part shows as the
// one calendar mail uses then ("calendars").
orvo::Error Get(Ctx& c);
// POST /settings/calendars: an absent key keeps its setting.
orvo::Error Update(Ctx& c);

}  // namespace orvo::engines::ui::handlers::admin::settings::calendars
