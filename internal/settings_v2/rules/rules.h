// The server-wide address rules.
#pragma once

#include <boost/describe.hpp>

#include "internal/settings_v2/base/value.h"

namespace orvo::settings_v2::rules {

struct AddressRules {
  // The rules as the JSON text of a list of rule records.
  base::StringValue Rules;
};
BOOST_DESCRIBE_STRUCT(AddressRules, (), (Rules))

}  // namespace orvo::settings_v2::rules
