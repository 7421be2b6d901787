// Error values shared between the storage backends and the protocol layers.
#pragma once

#include "internal/common/trace/error.h"

namespace orvo::types {

// A precondition on an entity tag (If-Match, If-None-Match) failed; the DAV
// handler answers such a PUT with 412. Compare with trace::Is.
extern const orvo::Error EtagError;

// "calendar object exists": a calendar already holds an object of that UID,
// stored by another request between a look-up and the insert.
extern const orvo::Error ErrCalendarObjectExists;

// "address book object exists": a book already holds a contact of that uid,
// stored by another request between a look-up and the insert.
extern const orvo::Error ErrBookObjectExists;

}  // namespace orvo::types
