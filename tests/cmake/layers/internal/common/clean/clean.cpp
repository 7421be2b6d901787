/*
 * Clean() returns 1, the value that High() adds to.
 */
#include "internal/common/clean/clean.h"

int Clean() { return 1; }
