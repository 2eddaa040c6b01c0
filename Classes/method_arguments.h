// What the plugin's dispatch reads of a call's argument value, so that the
// dispatch needs no platform value type.
#pragma once

#include <optional>
#include <string>

namespace ombrel {

class MethodArguments {
public:
  virtual ~MethodArguments() = default;
  // The string under the key "filePath" when the argument value is a map
  // with string keys holding one; nullopt when the value is absent, not such
  // a map, lacks the key, or holds something else under it.
  virtual std::optional<std::string> filePath() const = 0;
};

}  // namespace ombrel
