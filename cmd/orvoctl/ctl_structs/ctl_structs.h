// The answers of the control service's version and domain-list calls,
// shared by the server and the control utility.
#pragma once

#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "internal/common/jsoncodec/fields.h"

namespace orvo::cmd::orvoctl::ctl_structs {

struct Version {
  std::string Version;
};
BOOST_DESCRIBE_STRUCT(Version, (), (Version))
ORVO_FIELDS(Version, {"Version", "version", "", ::orvo::common::jsoncodec::None})

struct DomainList {
  std::vector<std::string> Domains;
};
BOOST_DESCRIBE_STRUCT(DomainList, (), (Domains))
ORVO_FIELDS(DomainList, {"Domains", "domains", "", ::orvo::common::jsoncodec::None})

}  // namespace orvo::cmd::orvoctl::ctl_structs
