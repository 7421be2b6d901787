/*
 * Declares High() and brings in Clean() for the including file.
 */
#pragma once

#include "internal/common/clean/clean.h"

int High();
