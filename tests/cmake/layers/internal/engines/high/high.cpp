/*
 * High() adds 1 to the 1 from Clean(), giving 2.
 */
#include "internal/engines/high/high.h"

int High() { return Clean() + 1; }
