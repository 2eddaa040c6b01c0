// Conversion between the host layer's values and JSON, for the tools that
// speak the channel protocol as text.
#pragma once

#include "host/value.h"

#include <nlohmann/json.hpp>

namespace ombrel::cli {

// JSON of `value`. Lists of doubles become arrays of numbers; non-finite
// doubles, which JSON cannot hold, become null when dumped.
nlohmann::ordered_json toJson(const host::Value& value);

// The value of a parsed JSON document: integers that fit 64 signed bits stay
// integers, other numbers become doubles, arrays become lists. Recursive:
// callers bound the nesting depth of what they parse.
host::Value fromJson(const nlohmann::json& json);

// One line of JSON text (no line end). Invalid UTF-8 in strings is
// replaced rather than refused.
std::string dumpLine(const nlohmann::ordered_json& json);

}  // namespace ombrel::cli
