// How the records of the administration are cleaned before they are stored:
// addresses trimmed and lower-cased, lists of addresses without spaces,
// empty entries and repeats. Each refuses what may not be stored with the
// message the administration shows.
#pragma once

#include "internal/common/trace/error.h"
#include "internal/types/directory.h"

namespace orvo::plugins::userdb::pgsql {

// Alternates sorted by byte value; "Empty display name", "Empty email".
orvo::Error NormalizeUser(types::User& u);
// Alternates sorted by byte value; "Empty name", "Empty email".
orvo::Error NormalizeGroup(types::Group& g);
// Destinations in the given order; "Empty name", "Empty email", "Empty
// destinations".
orvo::Error NormalizeRedirect(types::Redirect& r);

}  // namespace orvo::plugins::userdb::pgsql
