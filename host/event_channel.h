// A named event channel on a messenger.
#pragma once

#include "host/messenger.h"
#include "host/stream_handler.h"

#include <memory>
#include <string>
#include <utility>

namespace ombrel::host {

class EventChannel {
public:
  EventChannel(std::string channelName, Messenger& carrier) : name_(std::move(channelName)), messenger_(&carrier) {}

  const std::string& name() const { return name_; }

  // Main thread. Makes `handler` the channel's stream handler; the channel
  // keeps it alive.
  void setStreamHandler(std::shared_ptr<StreamHandler> handler) const {
    messenger_->setStreamHandler(name_, std::move(handler));
  }

private:
  std::string name_;
  Messenger* messenger_;
};

}  // namespace ombrel::host
