#include "Classes/ombrel_callback_bridge.h"

#include "Classes/host_string.h"
#include "analysis/ombrel_util.h"

#include <cstddef>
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
  const auto isHigh = [](char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
  const auto isLow = [](char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };
  const auto pairAt = [&](std::size_t i) { return i + 1 < utf16.size() && isHigh(utf16[i]) && isLow(utf16[i + 1]); };

  std::size_t count = 0;
  for (std::size_t i = 0; i < utf16.size(); i += pairAt(i) ? 2 : 1) {
    ++count;
  }
  auto wide = std::make_unique<wchar_t[]>(count + 1);
  std::size_t out = 0;
  for (std::size_t i = 0; i < utf16.size(); ++out) {
    if (pairAt(i)) {
      const char32_t codePoint = 0x10000 + ((char32_t{utf16[i]} - 0xD800) << 10) + (char32_t{utf16[i + 1]} - 0xDC00);
      wide[out] = static_cast<wchar_t>(codePoint);
      i += 2;
    } else {
      wide[out] = static_cast<wchar_t>(utf16[i]);
      ++i;
    }
  }
  wide[count] = 0;
  return wide;
}

std::unique_ptr<wchar_t[]> OmbrelCallbackBridge::string2wchart(std::string_view utf8) {
  return string2wchart(std::u16string_view(utf16FromUtf8(utf8)));
}

void OmbrelCallbackBridge::waitForRunningAnalysis() { OmbrelUtility::thread.waitForThreadToExit(-1); }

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
