// The plugin side of an event channel: told when the host's listener
// attaches (with the sink to send events to) and when it detaches.
#pragma once

#include "host/event_sink.h"
#include "host/method_result.h"
#include "host/value.h"

#include <optional>

namespace ombrel::host {

class StreamHandler {
public:
  virtual ~StreamHandler() = default;
  // Main thread. Returns an error to refuse the listener.
  virtual std::optional<MethodError> onListen(const Value& arguments, EventSink sink) = 0;
  // Main thread.
  virtual std::optional<MethodError> onCancel(const Value& arguments) = 0;
};

}  // namespace ombrel::host
