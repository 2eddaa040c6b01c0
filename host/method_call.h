// One call on a method channel: the method name and its argument value
// (null when the caller passed none).
#pragma once

#include "host/value.h"

#include <string>

namespace ombrel::host {

struct MethodCall {
  std::string method;
  Value arguments;
};

}  // namespace ombrel::host
