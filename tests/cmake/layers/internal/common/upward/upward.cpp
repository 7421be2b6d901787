/*
 * Upward() in common calls High() in engines, and returns 2.
 */
#include "internal/common/clean/clean.h"
#include "internal/engines/high/high.h"

int Upward() { return High(); }
