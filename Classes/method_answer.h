// The answer of the plugin's dispatch to one method call, in terms of no
// platform: a Boolean, a string, an error, or "not implemented".
#pragma once

#include <string>
#include <variant>

namespace ombrel {

// An error answer; it carries no details.
struct MethodFailure {
  std::string code;
  std::string message;

  friend bool operator==(const MethodFailure&, const MethodFailure&) = default;
};

struct MethodNotImplemented {
  friend bool operator==(const MethodNotImplemented&, const MethodNotImplemented&) = default;
};

using MethodAnswer = std::variant<bool, std::string, MethodFailure, MethodNotImplemented>;

}  // namespace ombrel
