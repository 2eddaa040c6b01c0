// The sink of an event channel's listener: each call sends one event to
// the host. Main thread only.
#pragma once

#include "host/value.h"

#include <functional>

namespace ombrel::host {

using EventSink = std::function<void(const Value& event)>;

}  // namespace ombrel::host
