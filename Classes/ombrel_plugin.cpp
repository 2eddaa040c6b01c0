#include "Classes/ombrel_plugin.h"

#include "Classes/decimal_text.h"
#include "analysis/work_areas.h"

#include <cstddef>
#include <exception>
#include <utility>

namespace ombrel {

namespace {

constexpr std::size_t kFilterTaps = kFirLength;

std::vector<double> widened(const float* values, std::size_t count) {
  return std::vector<double>(values, values + count);
}

}  // namespace

std::shared_ptr<OmbrelPlugin> OmbrelPlugin::create(MainQueuePost postToMain) {
  return std::shared_ptr<OmbrelPlugin>(new OmbrelPlugin(std::move(postToMain)));
}

OmbrelPlugin::OmbrelPlugin(MainQueuePost postToMain)
    : ombrelUtil(std::make_unique<OmbrelCallbackBridge>()), output(fileOutput(stdout)), post(std::move(postToMain)) {}

OmbrelPlugin::LineOutput OmbrelPlugin::fileOutput(std::FILE* file) {
  return [file](const std::string& line) {
    const std::string text = line + '\n';
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
  };
}

void OmbrelPlugin::setOutput(LineOutput lineOutput) {
  std::lock_guard lock(fieldsMutex);
  output = std::move(lineOutput);
}

std::string OmbrelPlugin::pendingLoad() const {
  std::lock_guard lock(fieldsMutex);
  return fileNamPath;
}

MethodAnswer OmbrelPlugin::handle(std::string_view method, const MethodArguments& arguments) {
  if (method == "getPlatformVersion") {
    return std::string("macOS " OMBREL_DISPLAY_VERSION);
  }
  if (method == "init") {
    if (!isInitListener) {
      isInitListener = true;
      initCallbackListener();
    }
    return true;
  }
  if (method == "loadNamFile") {
    return loadNamFileCall(arguments);
  }
  if (method == "clearLoadNam") {
    clearPendingLoad();
    return true;
  }
  return MethodNotImplemented{};
}

MethodAnswer OmbrelPlugin::loadNamFileCall(const MethodArguments& arguments) {
  {
    std::lock_guard lock(fieldsMutex);
    if (!fileNamPath.empty()) {
      return false;
    }
  }
  const std::optional<std::string> path = arguments.filePath();
  if (!path) {
    return MethodFailure{"INVALID_ARGUMENTS", "Arguments are invalid or missing"};
  }
  // The controller starts the analysis before it returns, and a small model
  // can finish before this thread runs again; the marker must already be set
  // then, or the result would be dropped. Marking it early is safe only once
  // no earlier analysis can deliver a result into the new load, hence the
  // wait first (the controller would wait for it anyway).
  if (!path->empty()) {
    OmbrelCallbackBridge::waitForRunningAnalysis();
  }
  {
    std::lock_guard lock(fieldsMutex);
    fileNamPath = *path;
    ++loadGeneration;
  }
  try {
    return ombrelUtil->loadNamFile(*path);
  } catch (const std::exception& error) {
    clearPendingLoad();
    return MethodFailure{"LOAD_FAILED", error.what()};
  } catch (...) {
    clearPendingLoad();
    return MethodFailure{"LOAD_FAILED", "unknown error"};
  }
}

void OmbrelPlugin::clearPendingLoad() {
  std::lock_guard lock(fieldsMutex);
  fileNamPath.clear();
  ++loadGeneration;
}

void OmbrelPlugin::onListen(EventSink sink) {
  auto stored = std::make_shared<const EventSink>(std::move(sink));
  std::lock_guard lock(fieldsMutex);
  eventSink = std::move(stored);
}

void OmbrelPlugin::onCancel() {
  std::lock_guard lock(fieldsMutex);
  eventSink.reset();
}

void OmbrelPlugin::initCallbackListener() {
  ombrelUtil->registerFileNameCallbackWithBlock([self = shared_from_this()](float* g1, float* g2, float* factor) {
    self->ombrelNameDataHandler(g1, g2, factor);
  });
}

void OmbrelPlugin::ombrelNameDataHandler(float* g1, float* g2, float* factory) {
  std::uint64_t generation = 0;
  LineOutput lineOutput;
  {
    std::lock_guard lock(fieldsMutex);
    if (fileNamPath.empty()) {
      return;
    }
    generation = loadGeneration;
    lineOutput = output;
  }
  ResultEvent event;
  event.g1 = widened(g1, kFilterTaps);
  event.g2 = widened(g2, kFilterTaps);
  event.factor = static_cast<double>(factory[0]);
  event.type = "Capt";

  if (lineOutput) {
    lineOutput("sending factor: " + decimalText(event.factor));
  }

  std::shared_ptr<const EventSink> sink;
  {
    std::lock_guard lock(fieldsMutex);
    sink = eventSink;
  }
  if (!sink) {
    return;
  }
  post([self = shared_from_this(), sink = std::move(sink), generation, event = std::move(event)]() mutable {
    self->deliver(*sink, generation, std::move(event));
  });
}

void OmbrelPlugin::deliver(const EventSink& sink, std::uint64_t generation, ResultEvent event) {
  {
    std::lock_guard lock(fieldsMutex);
    // The load was given up ("clearLoadNam") or followed by another one
    // while the delivery waited in the queue: the result answers nothing
    // that is pending any more.
    if (generation != loadGeneration || fileNamPath.empty()) {
      return;
    }
    event.key = fileNamPath;
  }
  // The sink runs without the lock: it may call back into the plugin.
  sink(event);
  std::lock_guard lock(fieldsMutex);
  if (generation == loadGeneration) {
    fileNamPath.clear();
    ++loadGeneration;
  }
}

}  // namespace ombrel
