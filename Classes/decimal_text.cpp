/*
 * Formats through std::to_chars, which ignores the locale, then marks whole numbers as floating
 * point.
 */
#include "Classes/decimal_text.h"

#include <array>
#include <charconv>
#include <cmath>

namespace ombrel {

std::string decimalText(double value) {
  std::array<char, 64> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string text(buffer.data(), error == std::errc() ? end : buffer.data());
  // 100.0 is first written "100"; the finiteness test keeps "inf" and "nan" unchanged.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) {
    text += ".0";
  }
  return text;
}

}  // namespace ombrel
