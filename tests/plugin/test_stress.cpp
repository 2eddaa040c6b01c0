// The host flow under stress: a seeded random walk of loads, "clearLoadNam",
// "init", listen and cancel, and main-queue drains, all on the main thread
// while the worker analyses, checked against a model of what the plugin
// must do. Also the process ending while an analysis runs.
#include "analysis/ombrel_util.h"
#include "nam/dsp.h"
#include "plugin_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ombrel::test {
namespace {

// Gains of the Linear models, used in turn; any two consecutive loads have
// different gains and so different filters, which tells a stale result
// from the right one.
constexpr std::array<const char*, 4> kGains = {"1.0", "0.5", "0.25", "2.0"};

constexpr std::uint32_t kSeed = 20261218;
constexpr int kSteps = 400;

const host::ValueMap* asMapPointer(const host::Value& event) { return event.get<host::ValueMap>(); }

// The filters of one event, to compare with the reference of its model.
struct Filters {
  host::DoubleList g1;
  host::DoubleList g2;
  bool operator==(const Filters&) const = default;
};

std::optional<Filters> filtersOf(const host::Value& event) {
  const host::ValueMap* map = asMapPointer(event);
  if (map == nullptr || !map->contains("g1") || !map->contains("g2")) return std::nullopt;
  const host::DoubleList* g1 = map->at("g1").get<host::DoubleList>();
  const host::DoubleList* g2 = map->at("g2").get<host::DoubleList>();
  if (g1 == nullptr || g2 == nullptr) return std::nullopt;
  return Filters{*g1, *g2};
}

// Fails the test loudly instead of letting it hang: if the walk has not
// finished within a generous bound, reports the step it is stuck at and
// aborts the process.
class Watchdog {
public:
  explicit Watchdog(std::chrono::milliseconds bound)
      : guard([this, bound] {
          std::unique_lock lock(mutex);
          if (!finished.wait_for(lock, bound, [this] { return done; })) {
            std::fprintf(stderr, "stress walk stuck at step %d\n", step.load());
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    finished.notify_all();
    guard.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  std::atomic<int> step{-1};

private:
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread guard;
};

// One accepted load as the walk saw it.
struct LoadRecord {
  std::string key;
  std::size_t gain = 0;
  // "init" had registered the result handler before the load.
  bool handlerBefore = false;
  // One and the same listener has been attached from the load until now.
  bool listenerSteady = false;
  int events = 0;
};

class StressWalk : public PluginTest {
protected:
  // The event of one analysis of each gain's model, through the plugin.
  void measureReferences() {
    for (std::size_t i = 0; i < kGains.size(); ++i) {
      RecordingHost reference;
      ASSERT_EQ(reference.call("init"), answer(true));
      reference.listen();
      ASSERT_EQ(reference.load(models.linearModel("reference-" + std::to_string(i) + ".nam", kGains[i])), answer(true));
      ASSERT_TRUE(runUntilEvents(reference, 1));
      finishAnalysis();
      const std::optional<Filters> filters = filtersOf(reference.events.front());
      ASSERT_TRUE(filters.has_value());
      references.push_back(*filters);
    }
    for (std::size_t i = 1; i < references.size(); ++i) ASSERT_NE(references[i], references[i - 1]);
  }

  // The walk's model of the plugin's pending marker.
  std::string expectedPending() const { return pending ? records[*pending].key : std::string(); }

  void onEvent(const host::Value& event) {
    ++eventsSeen;
    const host::ValueMap* map = asMapPointer(event);
    ASSERT_NE(map, nullptr);
    ASSERT_TRUE(map->contains("key"));
    const std::string* key = map->at("key").get<std::string>();
    ASSERT_NE(key, nullptr);
    // Only the pending load may be answered: never one that was cleared or
    // followed by another.
    ASSERT_TRUE(pending.has_value()) << "event for " << *key << " while nothing is pending";
    LoadRecord& record = records[*pending];
    ASSERT_EQ(*key, record.key);
    ASSERT_EQ(record.events, 0) << "second event for " << record.key;
    ++record.events;
    // And with its own model's filters, not those of an earlier analysis.
    const std::optional<Filters> filters = filtersOf(event);
    ASSERT_TRUE(filters.has_value());
    ASSERT_TRUE(*filters == references[record.gain]) << "event for " << record.key << " carries other filters";
    EXPECT_EQ(map->at("type"), host::Value("Capt"));
    EXPECT_EQ(map->at("factor"), host::Value(1.0));
    // The delivery ends the pending state once the sink has returned.
    pending.reset();
  }

  void listen() {
    ++listeners;
    ASSERT_EQ(app.messenger.listen(kEventChannelName, nullptr, [this](const host::Value& event) { onEvent(event); }),
              std::nullopt);
    if (pending) records[*pending].listenerSteady = false;
    listening = true;
  }

  void cancel() {
    ASSERT_EQ(app.messenger.cancel(kEventChannelName, nullptr), std::nullopt);
    if (pending) records[*pending].listenerSteady = false;
    listening = false;
  }

  void load() {
    const std::size_t gain = records.size() % kGains.size();
    const std::string name = "walk-" + std::to_string(records.size()) + "-" + std::to_string(attempts++) + ".nam";
    const std::string path = models.linearModel(name, kGains[gain]);
    if (pending) {
      ASSERT_EQ(app.load(path), answer(false));
      return;
    }
    pending = records.size();
    records.push_back(LoadRecord{path, gain, initDone, listening, 0});
    ASSERT_EQ(app.load(path), answer(true));
  }

  // A load with a path that is not a string: refused while a load is
  // pending, an argument error otherwise; nothing changes either way.
  void badLoad() {
    const host::MethodReply reply = app.call("loadNamFile", host::ValueMap{{"filePath", std::int64_t{7}}});
    if (pending) {
      ASSERT_EQ(reply, answer(false));
    } else {
      ASSERT_EQ(reply,
                host::MethodReply(host::MethodError{"INVALID_ARGUMENTS", "Arguments are invalid or missing", nullptr}));
    }
  }

  void clear() {
    ASSERT_EQ(app.call("clearLoadNam"), answer(true));
    pending.reset();
  }

  void init() {
    ASSERT_EQ(app.call("init"), answer(true));
    initDone = true;
  }

  // Runs what the main queue holds. A delivery whose sink was cancelled or
  // replaced after the result arrived sends nothing yet ends the pending
  // state; that is the only way the marker may clear without an event.
  void drain() {
    host::mainQueue().runPending();
    if (pending && app.plugin->pendingLoad().empty()) {
      const LoadRecord& record = records[*pending];
      ASSERT_EQ(record.events, 0);
      ASSERT_FALSE(record.listenerSteady) << "result of " << record.key << " lost with its listener attached";
      pending.reset();
    }
  }

  // Waits (bounded) for the running analysis to end; its delivery, if
  // any, is then in the main queue.
  static void awaitAnalysis() {
    ASSERT_TRUE(OmbrelUtility::thread.waitForThreadToExit(static_cast<int>(kWaitBound.count())))
        << "the analysis did not end";
  }

  // Waits for the running analysis to end and runs its delivery. A load
  // whose result could reach its listener must have been answered then.
  void settle() {
    ASSERT_NO_FATAL_FAILURE(awaitAnalysis());
    ASSERT_NO_FATAL_FAILURE(drain());
    if (pending) {
      const LoadRecord& record = records[*pending];
      ASSERT_FALSE(record.handlerBefore && record.listenerSteady)
          << "no event for " << record.key << " after its analysis ended";
    }
  }

  ModelDir models;
  std::vector<Filters> references;
  RecordingHost app;
  std::vector<LoadRecord> records;
  std::optional<std::size_t> pending;
  bool initDone = false;
  bool listening = false;
  int listeners = 0;
  int attempts = 0;
  int eventsSeen = 0;
};

TEST_F(StressWalk, RandomHostFlowLosesAndMisdeliversNothing) {
  Watchdog watchdog(std::chrono::minutes(10));
  ASSERT_NO_FATAL_FAILURE(measureReferences());
  // The walk starts as a fresh process does: no result callback at all, so
  // that loads before "init" see what they would see there.
  OmbrelCallbackBridge::waitForRunningAnalysis();
  OmbrelCallbackBridge::registerFileNameCallbackWithBlock({});
  OmbrelUtility::setLoadNamEndCallBack(nullptr);

  std::mt19937 random(kSeed);
  const auto percent = [&random] { return static_cast<int>(random() % 100); };
  for (int step = 0; step < kSteps; ++step) {
    watchdog.step.store(step);
    const int roll = percent();
    SCOPED_TRACE("step " + std::to_string(step) + ", roll " + std::to_string(roll));
    if (roll < 14) {
      ASSERT_NO_FATAL_FAILURE(load());
    } else if (roll < 18) {
      ASSERT_NO_FATAL_FAILURE(clear());
    } else if (roll < 22) {
      // A load while the previous analysis still runs: give it up and load
      // again at once.
      ASSERT_NO_FATAL_FAILURE(clear());
      ASSERT_NO_FATAL_FAILURE(load());
    } else if (roll < 25) {
      ASSERT_NO_FATAL_FAILURE(listen());
    } else if (roll < 27) {
      ASSERT_NO_FATAL_FAILURE(cancel());
    } else if (roll < 30) {
      // "init" may arrive after a load, while its analysis runs.
      ASSERT_NO_FATAL_FAILURE(init());
    } else if (roll < 40) {
      // The result is delivered to the queue but not yet run: the steps
      // that follow race the delivery.
      ASSERT_NO_FATAL_FAILURE(awaitAnalysis());
    } else if (roll < 48) {
      ASSERT_NO_FATAL_FAILURE(settle());
    } else if (roll < 54) {
      ASSERT_NO_FATAL_FAILURE(badLoad());
    } else if (roll < 58) {
      // Give up a result that waits in the queue and load again before the
      // queue runs: the delivery must not answer the new load.
      ASSERT_NO_FATAL_FAILURE(awaitAnalysis());
      ASSERT_NO_FATAL_FAILURE(clear());
      ASSERT_NO_FATAL_FAILURE(load());
    } else {
      ASSERT_NO_FATAL_FAILURE(drain());
    }
    // Between deliveries the marker changes only by the walk's own calls.
    ASSERT_EQ(app.plugin->pendingLoad(), expectedPending());
  }
  ASSERT_NO_FATAL_FAILURE(settle());

  // The walk must have covered what it is for.
  int answered = 0;
  for (const LoadRecord& record : records) answered += record.events;
  EXPECT_EQ(answered, eventsSeen);
  EXPECT_GT(answered, 0);
  EXPECT_GE(records.size(), 10U);
  EXPECT_GT(listeners, 1);
  EXPECT_TRUE(initDone);
}

// Set once std::exit has begun: an exit handler registered by the child
// before anything else of the run, so that it runs before any static
// destructor of the run's objects.
class ExitGate {
public:
  static void arm() {
    std::atexit([] {
      {
        std::lock_guard lock(mutex());
        begun() = true;
      }
      changed().notify_all();
    });
  }
  // Worker thread: returns once the exit has begun; ends the process with
  // status 3 if it never does.
  static void waitForExit() {
    std::unique_lock lock(mutex());
    if (!changed().wait_for(lock, kWaitBound, [] { return begun(); })) std::_Exit(3);
  }

private:
  static std::mutex& mutex() {
    static std::mutex* const instance = new std::mutex;
    return *instance;
  }
  static std::condition_variable& changed() {
    static std::condition_variable* const instance = new std::condition_variable;
    return *instance;
  }
  static bool& begun() {
    static bool flag = false;
    return flag;
  }
};

// Identity, except that the first block waits until the process exit has
// begun: the analysis is then sure to be running, with its result still to
// come, while the static destructors run.
class ExitWaitingModel : public nam::DSP {
public:
  ExitWaitingModel() : nam::DSP(48000.0) {}
  void process(float* input, float* output, int num_frames) override {
    if (!waited) {
      waited = true;
      ExitGate::waitForExit();
    }
    nam::DSP::process(input, output, num_frames);
  }

private:
  bool waited = false;
};

// What the child's standard error must hold after a clean exit: `results`
// delivered results (their diagnostic lines), and no sanitizer report.
auto cleanExitOutput(int results) {
  std::string lines = "sending factor: 1\\.0";
  for (int i = 1; i < results; ++i) lines += ".*sending factor: 1\\.0";
  return ::testing::AllOf(::testing::ContainsRegex(lines), ::testing::Not(::testing::HasSubstr("Sanitizer")),
                          ::testing::Not(::testing::HasSubstr("runtime error")));
}

// A host with the plugin registered and "init" sent, writing its
// diagnostic line to standard error. Never destroyed: it is meant to be
// alive while the process ends.
RecordingHost& exitingHost() {
  static RecordingHost* const host = [] {
    auto* created = new RecordingHost;
    created->plugin->setOutput(OmbrelPlugin::fileOutput(stderr));
    if (created->call("init") != answer(true)) std::_Exit(2);
    return created;
  }();
  return *host;
}

// The process ends (std::exit, running the static destructors) while the
// worker is inside the result handler of an analysis loaded through the
// plugin: the exit waits for it and ends cleanly.
TEST(StressExit, ExitWhileTheResultIsBeingDeliveredIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ModelDir models;
  const std::string path = models.linearModel("exit.nam");
  EXPECT_EXIT(
      {
        ExitGate::arm();
        RecordingHost& host = exitingHost();
        host.listen();
        host::mainQueue().runPending();
        const std::shared_ptr<const ResultHandler> pluginHandler = CppBridgeFileNameDataCallback.load();
        OmbrelCallbackBridge::registerFileNameCallbackWithBlock([pluginHandler](float* g1, float* g2, float* factor) {
          ExitGate::waitForExit();
          (*pluginHandler)(g1, g2, factor);
        });
        if (host.load(path) != answer(true)) std::_Exit(4);
        // The model is read; its file is not needed any more.
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ignored);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), cleanExitOutput(1));
}

// The same while the worker is still measuring the model: the whole result
// path (the bridge's slot, the plugin, the main queue) is used after the
// exit has begun.
TEST(StressExit, ExitWhileTheModelIsBeingMeasuredIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ModelDir models;
  const std::string path = models.linearModel("exit.nam");
  EXPECT_EXIT(
      {
        ExitGate::arm();
        RecordingHost& host = exitingHost();
        // A load whose result finds no listener stays pending.
        if (host.load(path) != answer(true)) std::_Exit(4);
        OmbrelCallbackBridge::waitForRunningAnalysis();
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ignored);
        if (host.plugin->pendingLoad() != path) std::_Exit(5);
        host.listen();
        // Then what a load does, with a model that holds the worker until
        // the exit has begun.
        OmbrelUtility::namModel = std::make_unique<ExitWaitingModel>();
        OmbrelUtility::namModel->Reset(48000.0, 10240);
        OmbrelUtility::startThread.store(true);
        OmbrelUtility::thread.startThread(juce::Thread::Priority::normal);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), cleanExitOutput(2));
}

}  // namespace
}  // namespace ombrel::test
