// YAML output of the control utility: any JSON document the server sent,
// written in block style with four-space indentation, keys in their order.
#pragma once

#include <string>

#include <boost/json/value.hpp>

#include "internal/common/trace/error.h"

namespace orvo::cmd::orvoctl::common {

// The YAML text of a JSON value; fails only when the writer does.
orvo::Result<std::string> ToYaml(const boost::json::value& v);

}  // namespace orvo::cmd::orvoctl::common
