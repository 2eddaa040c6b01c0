#include "nam/config_values.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace nam::config_values {

namespace {

[[noreturn]] void throw_out_of_range(const nlohmann::json& value, std::string_view what) {
  throw std::runtime_error("Value of \"" + std::string(what) + "\" does not fit a 32-bit integer: " + value.dump());
}

}  // namespace

int read_int(const nlohmann::json& value, std::string_view what) {
  constexpr auto lowest = std::numeric_limits<int>::min();
  constexpr auto highest = std::numeric_limits<int>::max();
  // The reader's own conversion wraps large integers and is undefined for
  // floating values beyond the int range, so those are refused here.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(highest)) throw_out_of_range(value, what);
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < lowest || v > highest) throw_out_of_range(value, what);
  } else if (value.is_number_float()) {
    const double v = value.get<double>();
    // Truncation toward zero keeps anything strictly inside (min - 1, max + 1).
    if (!(v > static_cast<double>(lowest) - 1.0 && v < static_cast<double>(highest) + 1.0))
      throw_out_of_range(value, what);
  }
  return value.get<int>();
}

bool read_bool(const nlohmann::json& value) { return value.get<bool>(); }

float read_float(const nlohmann::json& value) { return value.get<float>(); }

double read_number(const nlohmann::json& value) { return value.get<double>(); }

std::string read_string(const nlohmann::json& value) { return value.get<std::string>(); }

std::vector<int> read_int_array(const nlohmann::json& value, std::string_view what) {
  if (!value.is_array()) {
    // Let the reader raise its own "type must be array" error.
    (void)value.get<std::vector<int>>();
    throw std::runtime_error("Value of \"" + std::string(what) + "\" must be an array");
  }
  std::vector<int> out;
  out.reserve(value.size());
  for (const auto& element : value) out.push_back(read_int(element, what));
  return out;
}

}  // namespace nam::config_values
