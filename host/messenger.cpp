/*
 * Keeps handlers and listeners in maps keyed by channel name and carries calls and events between
 * the two sides. A method call goes straight to its handler, which replies through the caller's
 * callback. An event takes a longer path: listen records the listener under a fresh number and
 * gives the stream handler a sink, and each send looks the listener up again. Cancelling or
 * replacing a listener therefore silences old sinks without telling them.
 */
#include "host/messenger.h"

#include <cstdint>
#include <map>
#include <utility>

namespace ombrel::host {

namespace {

struct Listener {
  std::uint64_t subscription = 0;
  std::function<void(const Value&)> onEvent;
};

}  // namespace

struct Messenger::State {
  std::map<std::string, MethodCallHandler, std::less<>> methodHandlers;
  std::map<std::string, std::shared_ptr<StreamHandler>, std::less<>> streamHandlers;
  std::map<std::string, Listener, std::less<>> listeners;
  // Shared by all channels and only ever incremented, so no two listeners get the same number.
  std::uint64_t lastSubscription = 0;
};

Messenger::Messenger() : state(std::make_shared<State>()) {}

// Sinks still held by plugins outlive the messenger; they hold the state
// weakly and go quiet once it is gone.
Messenger::~Messenger() = default;

void Messenger::setMethodCallHandler(const std::string& channel, MethodCallHandler handler) {
  if (handler) {
    state->methodHandlers[channel] = std::move(handler);
  } else {
    state->methodHandlers.erase(channel);
  }
}

void Messenger::setStreamHandler(const std::string& channel, std::shared_ptr<StreamHandler> handler) {
  if (handler) {
    state->streamHandlers[channel] = std::move(handler);
  } else {
    state->streamHandlers.erase(channel);
  }
}

void Messenger::invokeMethod(std::string_view channel, const MethodCall& call, const MethodResult& onReply) {
  auto it = state->methodHandlers.find(channel);
  if (it == state->methodHandlers.end()) {
    onReply(NotImplemented{});
    return;
  }
  // A copy, so that a handler that replaces itself stays alive for the call.
  MethodCallHandler handler = it->second;
  handler(call, onReply);
}

std::optional<MethodError> Messenger::listen(std::string_view channel, const Value& arguments,
                                             std::function<void(const Value&)> onEvent) {
  auto it = state->streamHandlers.find(channel);
  if (it == state->streamHandlers.end()) {
    return MethodError{"NO_HANDLER", "No stream handler for channel " + std::string(channel), nullptr};
  }
  // Holding a reference keeps the handler alive if onListen replaces or removes it.
  std::shared_ptr<StreamHandler> handler = it->second;
  const std::uint64_t subscription = ++state->lastSubscription;
  // Stored before onListen runs, so events the handler sends from inside that call are already
  // delivered.
  state->listeners[std::string(channel)] = Listener{subscription, std::move(onEvent)};

  std::weak_ptr<State> weakState = state;
  EventSink sink = [weakState, name = std::string(channel), subscription](const Value& event) {
    std::shared_ptr<State> live = weakState.lock();
    if (!live) {
      return;
    }
    auto listener = live->listeners.find(name);
    // The name alone is not enough: if listener 1 is replaced by listener 2 on the same channel,
    // the sink made for 1 finds 2 here and drops its event.
    if (listener == live->listeners.end() || listener->second.subscription != subscription) {
      return;
    }
    // A copy, so that a listener that cancels itself stays alive for the call.
    std::function<void(const Value&)> deliver = listener->second.onEvent;
    if (deliver) {
      deliver(event);
    }
  };
  std::optional<MethodError> error = handler->onListen(arguments, std::move(sink));
  // After a refusal, a sink the handler kept finds no entry and does nothing.
  if (error) {
    state->listeners.erase(std::string(channel));
  }
  return error;
}

std::optional<MethodError> Messenger::cancel(std::string_view channel, const Value& arguments) {
  // Erased first, so events sent during onCancel are dropped, and the listener goes even when the
  // channel has no handler.
  state->listeners.erase(std::string(channel));
  auto it = state->streamHandlers.find(channel);
  if (it == state->streamHandlers.end()) {
    return MethodError{"NO_HANDLER", "No stream handler for channel " + std::string(channel), nullptr};
  }
  std::shared_ptr<StreamHandler> handler = it->second;
  return handler->onCancel(arguments);
}

}  // namespace ombrel::host
