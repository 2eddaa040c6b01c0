// Conversion of the host's wide path strings (widePathToPath) lives with
// the other path conversions.
#pragma once

#include "analysis/unicode.h"
