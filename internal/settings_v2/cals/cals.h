// Settings of calendars.
#pragma once

#include <boost/describe.hpp>

#include "internal/settings_v2/base/value.h"

namespace orvo::settings_v2::cals {

struct Calendars {
  base::IntValue ShowFromNWeeks;
  base::IntValue ShowToNWeeks;
  base::BoolValue AllowFreebusy;
  // Local part of the calendar sender address.
  base::StringValue SenderLP;
};
BOOST_DESCRIBE_STRUCT(Calendars, (), (ShowFromNWeeks, ShowToNWeeks, AllowFreebusy, SenderLP))

}  // namespace orvo::settings_v2::cals
