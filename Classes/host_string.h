// Host strings arrive as UTF-8; the conversion to the platform's UTF-16
// code units (utf16FromUtf8) lives with the other path conversions.
#pragma once

#include "analysis/unicode.h"
