// The answer to a method call and the callback that receives it.
#pragma once

#include "host/value.h"

#include <functional>
#include <string>
#include <variant>

namespace ombrel::host {

// The host's error object; a null `details` means none.
struct MethodError {
  std::string code;
  std::string message;
  Value details;

  friend bool operator==(const MethodError&, const MethodError&) = default;
};

// The marker for a method that the receiver does not implement.
struct NotImplemented {
  friend bool operator==(const NotImplemented&, const NotImplemented&) = default;
};

using MethodReply = std::variant<Value, MethodError, NotImplemented>;

// Receives the one answer to a call. Called on the main thread.
using MethodResult = std::function<void(MethodReply)>;

}  // namespace ombrel::host
