// What the host expects of a registered plugin: it answers method calls.
#pragma once

#include "host/method_call.h"
#include "host/method_result.h"

namespace ombrel::host {

class Plugin {
public:
  virtual ~Plugin() = default;
  // Main thread. Answers through `result` exactly once.
  virtual void handleMethodCall(const MethodCall& call, const MethodResult& result) = 0;
};

}  // namespace ombrel::host
