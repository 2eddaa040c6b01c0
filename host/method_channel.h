// A named method channel on a messenger.
#pragma once

#include "host/messenger.h"

#include <string>
#include <utility>

namespace ombrel::host {

class MethodChannel {
public:
  MethodChannel(std::string channelName, Messenger& carrier) : name_(std::move(channelName)), messenger_(&carrier) {}

  const std::string& name() const { return name_; }
  Messenger& messenger() const { return *messenger_; }

  // Main thread. Routes the channel's calls to `handler`.
  void setMethodCallHandler(MethodCallHandler handler) const {
    messenger_->setMethodCallHandler(name_, std::move(handler));
  }

private:
  std::string name_;
  Messenger* messenger_;
};

}  // namespace ombrel::host
