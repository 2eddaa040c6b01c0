// The bridge between the plugin object and the load controller: it turns
// host path strings into the controller's wide strings, keeps the plugin's
// result handler in a process-wide slot, and gives the controller the plain
// function `midiCallbackC` that forwards each result to that handler.
#pragma once

#include "analysis/analysis.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace ombrel {

// A result handler: called with the result triple (g1 and g2 point to 1024
// floats, factor to one), valid only during the call. Called on the
// controller's worker thread; it keeps whatever it needs alive itself.
using ResultHandler = std::function<void(float* g1, float* g2, float* factor)>;

// Holds one result handler. Written on the main thread and read on the
// worker thread; every access is under the slot's lock, and a reader gets
// its own reference, so a handler replaced while a result is being
// delivered stays alive until that delivery is over.
class ResultHandlerSlot {
public:
  void store(std::shared_ptr<const ResultHandler> handler);
  std::shared_ptr<const ResultHandler> load() const;

private:
  mutable std::mutex mutex;
  std::shared_ptr<const ResultHandler> handler;
};

// The process-wide slot of the registered result handler; empty at load.
extern ResultHandlerSlot CppBridgeFileNameDataCallback;

// The controller's result callback. Worker thread. Calls the handler in
// `CppBridgeFileNameDataCallback` with the three pointers unchanged, on the
// calling thread; does nothing while the slot is empty.
void midiCallbackC(float* g1, float* g2, float* factor);

class OmbrelCallbackBridge {
public:
  // Main thread. Stores `block` in `CppBridgeFileNameDataCallback`
  // (releasing the one before) and registers `midiCallbackC` with the
  // controller. An empty `block` empties the slot.
  static void registerFileNameCallbackWithBlock(ResultHandler block);

  // The zero-terminated wide string of a string of UTF-16 code units: one
  // unit per character, where a high surrogate followed by a low one is one
  // character (its code point) and any other code unit, a lone surrogate
  // included, is its own unit.
  static std::unique_ptr<wchar_t[]> string2wchart(std::u16string_view utf16);
  // The same for a host string in UTF-8, decoded to UTF-16 first
  // (`utf16FromUtf8`).
  static std::unique_ptr<wchar_t[]> string2wchart(std::string_view utf8);

  // Main thread. Returns once no analysis is running on the controller's
  // worker, waiting for a running one to end. The plugin calls it before it
  // marks a load pending, so that a result arriving during the load belongs
  // to that load.
  static void waitForRunningAnalysis();

  // Main thread. The analysis options of the measurements that later loads
  // start; the defaults, which the plugin starts with, give what the host
  // contract fixes.
  static void setAnalysisOptions(const AnalysisOptions& options);

  // Main thread. Converts `path` and passes it to the controller's
  // loadNamFile, returning its answer; the controller's errors pass through
  // unchanged. A path holding a NUL character cannot name a file and is
  // refused with the error of a missing file rather than being cut short.
  bool loadNamFile(std::string_view path);
};

}  // namespace ombrel
