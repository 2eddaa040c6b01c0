// What the host hands a plugin at registration: its messenger and the
// routing of a method channel's calls to a plugin.
#pragma once

#include "host/messenger.h"
#include "host/method_channel.h"
#include "host/plugin.h"

#include <memory>
#include <vector>

namespace ombrel::host {

class Registrar {
public:
  explicit Registrar(Messenger& carrier) : messenger_(&carrier) {}

  Messenger& messenger() const { return *messenger_; }

  // Main thread. Routes the channel's calls to `delegate`; the registrar
  // keeps the delegate alive.
  void addMethodCallDelegate(std::shared_ptr<Plugin> delegate, const MethodChannel& channel) {
    delegates_.push_back(delegate);
    channel.setMethodCallHandler(
        [delegate](const MethodCall& call, const MethodResult& result) { delegate->handleMethodCall(call, result); });
  }

private:
  Messenger* messenger_;
  std::vector<std::shared_ptr<Plugin>> delegates_;
};

}  // namespace ombrel::host
