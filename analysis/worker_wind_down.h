// The completion job that winds the worker thread down.
#pragma once

#include <juce_core/juce_core.h>

namespace ombrel {

// Waits for `worker` to end, checking every 2 ms; once more than 100 ms
// have passed with it still running, stops it (requests exit, then waits
// without limit). Returns at once when it is not running. Must not be
// called on the worker itself.
void windDownWorker(juce::Thread& worker);

}  // namespace ombrel
