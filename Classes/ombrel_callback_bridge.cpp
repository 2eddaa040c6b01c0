#include "Classes/ombrel_callback_bridge.h"

#include "analysis/ombrel_util.h"
#include "analysis/unicode.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace ombrel {

static_assert(sizeof(wchar_t) == 4, "the controller takes one 32-bit unit per code point");

ResultHandlerSlot CppBridgeFileNameDataCallback;

void ResultHandlerSlot::store(std::shared_ptr<const ResultHandler> newHandler) {
  std::shared_ptr<const ResultHandler> previous;
  {
    std::lock_guard lock(mutex);
    previous = std::exchange(handler, std::move(newHandler));
  }
  // `previous` is released here, outside the lock: it may hold the last
  // reference to a plugin.
}

std::shared_ptr<const ResultHandler> ResultHandlerSlot::load() const {
  std::lock_guard lock(mutex);
  return handler;
}

void midiCallbackC(float* g1, float* g2, float* factor) {
  const std::shared_ptr<const ResultHandler> handler = CppBridgeFileNameDataCallback.load();
  if (handler && *handler) {
    (*handler)(g1, g2, factor);
  }
}

void OmbrelCallbackBridge::registerFileNameCallbackWithBlock(ResultHandler block) {
  CppBridgeFileNameDataCallback.store(block ? std::make_shared<const ResultHandler>(std::move(block)) : nullptr);
  OmbrelUtility::setLoadNamEndCallBack(&midiCallbackC);
}

std::unique_ptr<wchar_t[]> OmbrelCallbackBridge::string2wchart(std::u16string_view utf16) {
  return wideFromUtf16(utf16);
}

std::unique_ptr<wchar_t[]> OmbrelCallbackBridge::string2wchart(std::string_view utf8) {
  return string2wchart(std::u16string_view(utf16FromUtf8(utf8)));
}

void OmbrelCallbackBridge::waitForRunningAnalysis() { defaultLoadController().waitForAnalysis(); }

void OmbrelCallbackBridge::setAnalysisOptions(const AnalysisOptions& options) {
  defaultLoadController().setOptions(options);
}

bool OmbrelCallbackBridge::loadNamFile(std::string_view path) {
  // The controller reads up to the first zero unit; an embedded one would
  // make it load the file named by the part before it.
  if (path.find('\0') != std::string_view::npos) {
    throw std::runtime_error("Config file doesn't exist!\n");
  }
  const std::unique_ptr<wchar_t[]> widePath = string2wchart(path);
  return OmbrelUtility::loadNamFile(widePath.get());
}

}  // namespace ombrel
