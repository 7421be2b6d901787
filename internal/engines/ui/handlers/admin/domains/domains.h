// The administrator's operations on whole mail domains: add one with an
// empty storage entry of a plugin kind, delete its configuration, rename it
// (as a background task) and read the rename's state.
#pragma once

#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"

namespace orvo::engines::ui::handlers::admin::domains {

using router::Ctx;

struct addDomain {
  std::string Domain;
  std::string Type;
};
BOOST_DESCRIBE_STRUCT(addDomain, (), (Domain, Type))

// POST /domains/add
orvo::Error AddDomain(Ctx& c);
// DELETE /domains/:domain
orvo::Error DeleteDomain(Ctx& c);
// POST /domains/:domain/rename?to=
orvo::Error RenameDomain(Ctx& c);
// GET /domains/:domain/rename
orvo::Error RenameDomainStatus(Ctx& c);

// The name as the domain is stored: without surrounding white space, in lower
// case; an error naming the fault for a name that is no host name (empty,
// blanks, "/", control bytes, empty or over-long labels, characters other
// than letters, digits and "-").
orvo::Result<std::string> NormalDomainName(std::string_view name);

}  // namespace orvo::engines::ui::handlers::admin::domains
