// The message carrier that both kinds of channel are created on. The plugin
// side installs handlers by channel name; the host side (the application
// code, or a test or tool standing in for it) invokes methods and attaches
// listeners through the same object.
//
// Main thread only, including every call of a sink it hands out.
#pragma once

#include "host/event_sink.h"
#include "host/method_call.h"
#include "host/method_result.h"
#include "host/stream_handler.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::host {

using MethodCallHandler = std::function<void(const MethodCall& call, const MethodResult& result)>;

class Messenger {
public:
  Messenger();
  ~Messenger();
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  // Plugin side. Installs (or, with an empty handler, removes) the handler
  // of the method channel `channel`.
  void setMethodCallHandler(const std::string& channel, MethodCallHandler handler);
  // Plugin side. Installs (or, with null, removes) the stream handler of the
  // event channel `channel`.
  void setStreamHandler(const std::string& channel, std::shared_ptr<StreamHandler> handler);

  // Host side. Delivers `call` to the channel's handler, which answers
  // through `onReply`; a channel without a handler answers NotImplemented.
  void invokeMethod(std::string_view channel, const MethodCall& call, const MethodResult& onReply);

  // Host side. Attaches a listener to the event channel: the stream handler
  // gets a sink whose events reach `onEvent` until the listener is
  // cancelled or replaced. A channel without a stream handler answers the
  // error "NO_HANDLER".
  std::optional<MethodError> listen(std::string_view channel, const Value& arguments,
                                    std::function<void(const Value&)> onEvent);
  // Host side. Detaches the listener; events sent to its sink afterwards are
  // dropped.
  std::optional<MethodError> cancel(std::string_view channel, const Value& arguments);

private:
  struct State;
  std::shared_ptr<State> state;
};

}  // namespace ombrel::host
