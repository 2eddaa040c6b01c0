// Binds the platform-free plugin to the host's registrar and channels.
#pragma once

#include "Classes/ombrel_plugin.h"
#include "host/registrar.h"

#include <memory>

namespace ombrel {

// The method channel's name.
inline constexpr const char* kMethodChannelName = "ombrel";
// The result event channel's name; the host application listens on it.
inline constexpr const char* kEventChannelName = "dev.ombrel.ombrel/events";

// Main thread, once per registrar. Creates the method channel "ombrel" and
// the result event channel on the registrar's messenger, and a new plugin
// that answers the first and handles the second's stream; its result events
// travel through the process's main queue. Returns the plugin, for settings
// such as its output.
std::shared_ptr<OmbrelPlugin> registerOmbrelPlugin(host::Registrar& registrar);

}  // namespace ombrel
