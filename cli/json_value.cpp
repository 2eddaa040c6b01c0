/*
 * Translates between the host's variant value and nlohmann JSON by recursion, and turns finished
 * JSON into text. toJson picks a conversion by the alternative the variant holds and keeps a map's
 * iteration order in the ordered object; fromJson switches on the type tag of the parsed node. A
 * round trip can change the type: a list of doubles comes back from fromJson as a general list of
 * values.
 */
#include "cli/json_value.h"

#include <cstdint>
#include <limits>

namespace ombrel::cli {

nlohmann::ordered_json toJson(const host::Value& value) {
  struct Visitor {
    nlohmann::ordered_json operator()(std::monostate) const { return nullptr; }
    nlohmann::ordered_json operator()(bool b) const { return b; }
    nlohmann::ordered_json operator()(std::int64_t i) const { return i; }
    nlohmann::ordered_json operator()(double d) const { return d; }
    nlohmann::ordered_json operator()(const std::string& s) const { return s; }
    nlohmann::ordered_json operator()(const host::ValueList& list) const {
      // Made an array explicitly, because a default-constructed JSON value is null and an empty
      // list would then come out as null instead of [].
      nlohmann::ordered_json array = nlohmann::ordered_json::array();
      for (const host::Value& item : list) array.push_back(toJson(item));
      return array;
    }
    nlohmann::ordered_json operator()(const host::ValueMap& map) const {
      nlohmann::ordered_json object = nlohmann::ordered_json::object();
      for (const auto& [key, item] : map) object[key] = toJson(item);
      return object;
    }
    nlohmann::ordered_json operator()(const host::DoubleList& list) const {
      nlohmann::ordered_json array = nlohmann::ordered_json::array();
      for (double d : list) array.push_back(d);
      return array;
    }
  };
  return std::visit(Visitor{}, value.variant());
}

host::Value fromJson(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::boolean:
      return json.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return json.get<std::int64_t>();
    // The parser tags non-negative integers as unsigned, so even 5 arrives here and the signed
    // case sees the negative ones. 9223372036854775807 still fits and stays an integer;
    // 9223372036854775808 becomes a double, and larger values may be rounded.
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = json.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u);
      }
      return static_cast<double>(u);
    }
    case nlohmann::json::value_t::number_float:
      return json.get<double>();
    case nlohmann::json::value_t::string:
      return json.get<std::string>();
    case nlohmann::json::value_t::array: {
      host::ValueList list;
      list.reserve(json.size());
      for (const nlohmann::json& item : json) list.push_back(fromJson(item));
      return list;
    }
    case nlohmann::json::value_t::object: {
      host::ValueMap map;
      for (const auto& [key, item] : json.items()) map.emplace(key, fromJson(item));
      return map;
    }
    // Null ends here, as would the binary and discarded tags, which successfully parsed JSON text
    // does not produce.
    default:
      return nullptr;
  }
}

std::string dumpLine(const nlohmann::ordered_json& json) {
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ombrel::cli
