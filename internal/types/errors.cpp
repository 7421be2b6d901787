/*
 * Gives each shared error value its one definition and text, so separate layers compare against
 * the same values.
 */
#include "internal/types/errors.h"

namespace orvo::types {

const orvo::Error EtagError = orvo::NewError("etag error");
const orvo::Error ErrCalendarObjectExists = orvo::NewError("calendar object exists");
const orvo::Error ErrBookObjectExists = orvo::NewError("address book object exists");

}  // namespace orvo::types
