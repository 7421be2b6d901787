// Only tests include this header: it may reach up.
#pragma once

#include "internal/engines/high/high.h"
