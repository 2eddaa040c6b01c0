/*
 * Turns a figure into text through a printf conversion, and makes text from a file fit to show by
 * replacing its control characters.
 */
#include "capture/text.h"

#include <cstdio>

namespace ombrel::capture {

std::string formatNumber(double value, const char* format) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

}  // namespace ombrel::capture
