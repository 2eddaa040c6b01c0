// Decimal text of a number for the plugin's diagnostic line.
#pragma once

#include <string>

namespace ombrel {

// The shortest text that reads back as `value`, with ".0" appended when that
// text has neither a point nor an exponent (1.0 reads "1.0", 0.5 "0.5",
// 1e-07 "1e-07"). Non-finite values read "nan", "inf" and "-inf".
std::string decimalText(double value);

}  // namespace ombrel
