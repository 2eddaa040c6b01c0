// Text the capture's figures and the tools' messages are written in.
#pragma once

#include <string>
#include <string_view>

namespace ombrel::capture {

// `value` through the printf conversion `format` (one double, e.g. "%g",
// "%.1f dB"); at most 63 characters.
std::string formatNumber(double value, const char* format = "%g");

// Text from a file for a terminal or a picture: every control character
// (below 0x20, and 0x7f) becomes '?'.
std::string printable(std::string_view text);

}  // namespace ombrel::capture
