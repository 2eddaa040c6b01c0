// The plugin object through which the host reaches the system: the
// dispatch of the method channel "ombrel", the stream handler of the result
// event channel, and the one pending load. Platform-free; the registration
// adapter binds it to the host's channels.
//
// Threads: everything here runs on the host's main thread except
// ombrelNameDataHandler, which the controller's worker thread calls through
// the bridge. The fields that both threads use (`fileNamPath`, `eventSink`
// and the output) are only ever touched under `fieldsMutex`.
#pragma once

#include "Classes/method_answer.h"
#include "Classes/method_arguments.h"
#include "Classes/ombrel_callback_bridge.h"
#include "Classes/result_event.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ombrel {

class OmbrelPlugin : public std::enable_shared_from_this<OmbrelPlugin> {
public:
  // The listener's sink. Main thread.
  using EventSink = std::function<void(const ResultEvent& event)>;
  // Submits work to the main queue, to run later on the main thread in
  // submission order. Any thread; never waits for the work.
  using MainQueuePost = std::function<void(std::function<void()> work)>;
  // Writes one diagnostic line (given without its line end). Called on the
  // worker thread.
  using LineOutput = std::function<void(const std::string& line)>;

  // A new plugin in its initial state, writing its diagnostic line to
  // standard output. It is always owned by a shared pointer: "init"
  // registers a result handler that keeps it alive.
  static std::shared_ptr<OmbrelPlugin> create(MainQueuePost postToMain);

  // A LineOutput that writes each line and its line end to `file` at once.
  static LineOutput fileOutput(std::FILE* file);

  // Main thread, before the first load. Where the diagnostic line goes.
  void setOutput(LineOutput lineOutput);

  // Main thread. Answers one call on the method channel; names are compared
  // whole and case-sensitively. Never throws for a failed load: that is the
  // error answer "LOAD_FAILED" with the raised message.
  MethodAnswer handle(std::string_view method, const MethodArguments& arguments);

  // Main thread. The listener attached: later results go to `sink`.
  void onListen(EventSink sink);
  // Main thread. The listener detached.
  void onCancel();

  // Main thread. Registers with the bridge a result handler that keeps this
  // plugin alive and calls ombrelNameDataHandler.
  void initCallbackListener();

  // Worker thread. Receives the result triple (1024, 1024 and 1 floats,
  // valid only during the call), prints the diagnostic line and submits the
  // event to the main queue; never waits for the main thread.
  void ombrelNameDataHandler(float* g1, float* g2, float* factory);

  // Any thread. The pending-load marker as it is now (empty when idle).
  std::string pendingLoad() const;

private:
  explicit OmbrelPlugin(MainQueuePost postToMain);

  MethodAnswer loadNamFileCall(const MethodArguments& arguments);
  // Ends the pending load: nothing is pending, and a delivery still queued
  // for it drops itself.
  void clearPendingLoad();
  void deliver(const EventSink& sink, std::uint64_t generation, ResultEvent event);

  bool isInitListener = false;
  std::unique_ptr<OmbrelCallbackBridge> ombrelUtil;
  std::shared_ptr<const EventSink> eventSink;
  std::string fileNamPath;
  // Counts the changes of `fileNamPath` by loads and "clearLoadNam", so that
  // a delivery can tell whether the load it answers is still the pending
  // one when it reaches the main thread.
  std::uint64_t loadGeneration = 0;
  LineOutput output;
  MainQueuePost post;
  mutable std::mutex fieldsMutex;
};

}  // namespace ombrel
