// Typed reads of model-file JSON values with the conversions the file format
// defines. Type mismatches raise the JSON reader's own type errors; the only
// errors of our own are for integers that do not fit 32 bits.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

namespace nam::config_values {

// Any JSON number (a floating value truncated toward zero) or a boolean
// (false 0, true 1). A value outside the 32-bit range raises
// std::runtime_error naming `what`.
int read_int(const nlohmann::json& value, std::string_view what);

// JSON true or false only.
bool read_bool(const nlohmann::json& value);

// A JSON number or boolean, narrowed to 32 bits.
float read_float(const nlohmann::json& value);

// A JSON integer or floating value; booleans are refused.
double read_number(const nlohmann::json& value);

// A JSON string.
std::string read_string(const nlohmann::json& value);

// A JSON array whose elements are read with read_int.
std::vector<int> read_int_array(const nlohmann::json& value, std::string_view what);

}  // namespace nam::config_values
