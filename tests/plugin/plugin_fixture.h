// Drives the plugin the way a host does, through the host layer's own
// types, and records what comes back: answers, events and output lines.
#pragma once

#include "Classes/ombrel_callback_bridge.h"
#include "Classes/ombrel_plugin.h"
#include "Classes/ombrel_plugin_registration.h"
#include "analysis/ombrel_util.h"
#include "host/main_queue.h"
#include "host/messenger.h"
#include "host/registrar.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace ombrel::host {

// Readable failure messages for the host layer's values.
inline void PrintTo(const Value& value, std::ostream* os) {
  struct Printer {
    std::ostream* os;
    void operator()(std::monostate) const { *os << "null"; }
    void operator()(bool b) const { *os << (b ? "true" : "false"); }
    void operator()(std::int64_t i) const { *os << i; }
    void operator()(double d) const { *os << d; }
    void operator()(const std::string& s) const { *os << '"' << s << '"'; }
    void operator()(const ValueList& list) const {
      *os << '[';
      for (const Value& item : list) {
        PrintTo(item, os);
        *os << ' ';
      }
      *os << ']';
    }
    void operator()(const ValueMap& map) const {
      *os << '{';
      for (const auto& [key, item] : map) {
        *os << key << ": ";
        PrintTo(item, os);
        *os << ' ';
      }
      *os << '}';
    }
    void operator()(const DoubleList& list) const { *os << "[" << list.size() << " doubles]"; }
  };
  std::visit(Printer{os}, value.variant());
}

inline void PrintTo(const MethodError& error, std::ostream* os) {
  *os << "error " << error.code << " \"" << error.message << "\" ";
  PrintTo(error.details, os);
}

inline void PrintTo(const NotImplemented&, std::ostream* os) { *os << "not implemented"; }

}  // namespace ombrel::host

namespace ombrel::test {

using namespace std::chrono_literals;

// Generous bound for conditions that a working system meets in moments; an
// analysis under the sanitizers takes a few seconds.
inline constexpr std::chrono::milliseconds kWaitBound = 120s;

// Lines written by the plugin, recorded from whichever thread writes them.
// The writer shares the record, so a plugin that outlives the test (the
// bridge's slot keeps it alive) never writes into freed memory.
class RecordedLines {
public:
  OmbrelPlugin::LineOutput writer() {
    return [record = record](const std::string& line) {
      {
        std::lock_guard lock(record->mutex);
        record->lines.push_back(line);
      }
      record->written.notify_all();
    };
  }
  std::vector<std::string> snapshot() const {
    std::lock_guard lock(record->mutex);
    return record->lines;
  }
  bool waitForCount(std::size_t count) {
    std::unique_lock lock(record->mutex);
    return record->written.wait_for(lock, kWaitBound, [&] { return record->lines.size() >= count; });
  }

private:
  struct Record {
    std::mutex mutex;
    std::condition_variable written;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Record> record = std::make_shared<Record>();
};

// One host application with the plugin registered on its messenger.
class RecordingHost {
public:
  RecordingHost() : registrar(messenger) {
    plugin = registerOmbrelPlugin(registrar);
    plugin->setOutput(lines.writer());
  }

  // Calls `method` on the channel "ombrel"; the plugin must answer exactly
  // once, before the call returns.
  host::MethodReply call(const std::string& method, host::Value arguments = {}) {
    std::vector<host::MethodReply> replies;
    messenger.invokeMethod(kMethodChannelName, host::MethodCall{method, std::move(arguments)},
                           [&](host::MethodReply reply) { replies.push_back(std::move(reply)); });
    EXPECT_EQ(replies.size(), 1U) << "answers to " << method;
    return replies.empty() ? host::MethodReply(host::NotImplemented{}) : replies.front();
  }

  host::MethodReply load(const std::string& path) { return call("loadNamFile", host::ValueMap{{"filePath", path}}); }

  // Attaches a listener that records into `into` (this host's own list by
  // default).
  void listen(std::vector<host::Value>* into = nullptr) {
    std::vector<host::Value>* target = into ? into : &events;
    EXPECT_EQ(
        messenger.listen(kEventChannelName, nullptr, [target](const host::Value& event) { target->push_back(event); }),
        std::nullopt);
  }
  void cancel() { EXPECT_EQ(messenger.cancel(kEventChannelName, nullptr), std::nullopt); }

  host::Messenger messenger;
  host::Registrar registrar;
  std::shared_ptr<OmbrelPlugin> plugin;
  std::vector<host::Value> events;
  RecordedLines lines;
};

inline host::MethodReply answer(host::Value value) { return value; }

// Replaces the result handler in the bridge's slot with one the test
// controls, keeping the replaced handler (the plugin's) for the test to
// call with arrays of its own. Results of real analyses are held back until
// `release`, then forwarded to the plugin's handler or dropped; after
// `release` they pass at once.
class ResultTap {
public:
  enum class Release { Forward, Drop };

  ResultTap() : pluginHandler(CppBridgeFileNameDataCallback.load()) {
    OmbrelCallbackBridge::registerFileNameCallbackWithBlock(
        [this](float* g1, float* g2, float* factor) { onRealResult(g1, g2, factor); });
  }
  ~ResultTap() {
    release(Release::Drop);
    OmbrelCallbackBridge::waitForRunningAnalysis();
    OmbrelCallbackBridge::registerFileNameCallbackWithBlock({});
  }
  ResultTap(const ResultTap&) = delete;
  ResultTap& operator=(const ResultTap&) = delete;

  bool hasPluginHandler() const { return pluginHandler && *pluginHandler; }

  // Waits until a real analysis has reached the handler (and is held there).
  bool waitForRealResult() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWaitBound, [&] { return realResults > 0; });
  }

  void release(Release how) {
    {
      std::lock_guard lock(mutex);
      if (released) return;
      released = how;
    }
    changed.notify_all();
  }

  // Calls the plugin's handler with the given triple on a thread of its
  // own, as the worker would, and returns once the handler has returned.
  void sendToPlugin(std::array<float, 1024>& g1, std::array<float, 1024>& g2, float factor) {
    ASSERT_TRUE(hasPluginHandler());
    std::thread worker([&] { (*pluginHandler)(g1.data(), g2.data(), &factor); });
    worker.join();
  }

private:
  void onRealResult(float* g1, float* g2, float* factor) {
    std::unique_lock lock(mutex);
    ++realResults;
    changed.notify_all();
    // Bounded, so that a test that waits for the analysis while holding
    // its result fails instead of hanging.
    const bool forward =
        changed.wait_for(lock, kWaitBound, [&] { return released.has_value(); }) && *released == Release::Forward;
    lock.unlock();
    if (forward && hasPluginHandler()) {
      (*pluginHandler)(g1, g2, factor);
    }
  }

  std::shared_ptr<const ResultHandler> pluginHandler;
  std::mutex mutex;
  std::condition_variable changed;
  int realResults = 0;
  std::optional<Release> released;
};

// A temporary directory of model files, removed with the object.
class ModelDir : public test::TempDir {
public:
  ModelDir() : TempDir("ombrel-plugin") {}
  // A two-tap Linear model whose first tap is `gain`.
  std::string linearModel(const std::string& name = "linear.nam", const std::string& gain = "1.0") const {
    return write(name, test::linearModelText(gain));
  }
};

// The one host set-up of the plugin tests: every test starts and ends with
// no analysis running, an empty result slot, worker starts allowed, the
// default analysis options and an empty main queue, so that no result or delivery of one test
// reaches another.
class PluginTest : public ::testing::Test {
protected:
  static void quiesce() {
    defaultLoadController().refuseWorkerStartForTesting(false);
    OmbrelCallbackBridge::waitForRunningAnalysis();
    OmbrelCallbackBridge::setAnalysisOptions({});
    OmbrelCallbackBridge::registerFileNameCallbackWithBlock({});
    host::mainQueue().runPending();
  }
  void SetUp() override { quiesce(); }
  void TearDown() override { quiesce(); }

  // Runs the main queue until `host` has `count` events.
  static bool runUntilEvents(const RecordingHost& host, std::size_t count) {
    return host::mainQueue().runUntil([&] { return host.events.size() >= count; }, kWaitBound);
  }
  // Waits for the running analysis to end, then runs what it queued.
  static void finishAnalysis() {
    OmbrelCallbackBridge::waitForRunningAnalysis();
    host::mainQueue().runPending();
  }
};

}  // namespace ombrel::test
