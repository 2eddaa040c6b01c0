/*
 * Follows a measured result from the handler slot to the host's listener. The plugin's handler
 * drops a result when no load is pending; otherwise it prints the factor line and queues a
 * delivery, which sends one event when the main queue runs and thereby ends the pending load. A
 * result without a listener leaves the load pending. ResultTap lets a test hold back the real
 * result or hand the plugin made-up values, so that clearing, cancelling and reloading can be
 * placed at an exact point on that path.
 */
#include "plugin_fixture.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace ombrel::test {
namespace {

// Test triples with many distinct bit patterns: signs, a zero of each
// sign, subnormals, extremes and values with no short decimal form.
std::array<float, 1024> testTaps(float scale) {
  // The ramp gives ordinary values of both signs: with scale 1, taps[7] is 1 - 50 = -49 and
  // taps[350] is 50 - 50 = 0. The entries set after the loop do not depend on scale.
  std::array<float, 1024> taps{};
  for (std::size_t i = 0; i < taps.size(); ++i) {
    taps[i] = scale * (static_cast<float>(i) / 7.0F - 50.0F);
  }
  taps[0] = -0.0F;
  taps[1] = std::numeric_limits<float>::denorm_min();
  taps[2] = std::numeric_limits<float>::max();
  taps[3] = -std::numeric_limits<float>::min();
  taps[4] = 0.1F;
  taps[1023] = std::numeric_limits<float>::infinity();
  return taps;
}

const host::ValueMap& asMap(const host::Value& event) {
  // Static because the function returns a reference, which must stay valid when the event is not a
  // map.
  static const host::ValueMap empty;
  const host::ValueMap* map = event.get<host::ValueMap>();
  EXPECT_NE(map, nullptr);
  return map ? *map : empty;
}

void expectWidenedExactly(const host::Value& list, const std::array<float, 1024>& expected, const char* key) {
  const host::DoubleList* values = list.get<host::DoubleList>();
  ASSERT_NE(values, nullptr) << key;
  ASSERT_EQ(values->size(), expected.size()) << key;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Compares bits, since == would take -0.0 and 0.0 for equal. Every float fits a double
    // exactly, so narrowing back restores the original bits unless the value was changed on the
    // way.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>((*values)[i])), std::bit_cast<std::uint32_t>(expected[i]))
        << key << '[' << i << ']';
  }
}

using ResultEvents = PluginTest;

TEST_F(ResultEvents, AnalysisResultReachesTheListenerAsOneEvent) {
  ModelDir models;
  const std::string path = models.linearModel();
  RecordingHost host;
  ASSERT_EQ(host.call("init"), answer(true));
  host.listen();
  ASSERT_EQ(host.load(path), answer(true));
  ASSERT_TRUE(runUntilEvents(host, 1));
  finishAnalysis();

  ASSERT_EQ(host.events.size(), 1U);
  const host::ValueMap& event = asMap(host.events.front());
  std::vector<std::string> keys;
  for (const auto& [key, value] : event) keys.push_back(key);
  // The map iterates in key order, so the expected list is alphabetical; comparing the whole list
  // also rules out extra keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"factor", "g1", "g2", "key", "type"}));
  ASSERT_NE(event.at("g1").get<host::DoubleList>(), nullptr);
  EXPECT_EQ(event.at("g1").get<host::DoubleList>()->size(), 1024U);
  ASSERT_NE(event.at("g2").get<host::DoubleList>(), nullptr);
  EXPECT_EQ(event.at("g2").get<host::DoubleList>()->size(), 1024U);
  EXPECT_EQ(event.at("factor"), host::Value(1.0));
  EXPECT_EQ(event.at("key"), host::Value(path));
  EXPECT_EQ(event.at("type"), host::Value("Capt"));
  EXPECT_EQ(host.lines.snapshot(), std::vector<std::string>{"sending factor: 1.0"});

  EXPECT_EQ(host.plugin->pendingLoad(), "");
  // The same path is accepted again, which shows that delivering the event ended the first load.
  EXPECT_EQ(host.load(path), answer(true));
}

TEST_F(ResultEvents, EventCarriesTheInputsExactlyWidened) {
  ModelDir models;
  const std::string path = models.linearModel();
  RecordingHost host;
  ASSERT_EQ(host.call("init"), answer(true));
  ResultTap tap;
  host.listen();
  ASSERT_EQ(host.load(path), answer(true));

  std::array<float, 1024> g1 = testTaps(1.0F);
  std::array<float, 1024> g2 = testTaps(-1.0e-3F);
  // The made-up arrays answer the pending load in place of the model's own measurement, so the
  // expected event is known bit for bit.
  tap.sendToPlugin(g1, g2, 1.0F);
  // The handler only submits; the event is sent when the main queue runs.
  EXPECT_TRUE(host.events.empty());
  ASSERT_TRUE(runUntilEvents(host, 1));

  const host::ValueMap& event = asMap(host.events.front());
  expectWidenedExactly(event.at("g1"), g1, "g1");
  expectWidenedExactly(event.at("g2"), g2, "g2");
  EXPECT_EQ(event.at("key"), host::Value(path));
  EXPECT_EQ(host.plugin->pendingLoad(), "");
}

TEST_F(ResultEvents, FactorLineIsTheShortestTextWithADigitAfterThePoint) {
  struct Case {
    float factor;
    const char* line;
  };
  // The factor is widened to double before it is printed. 0.1F therefore shows the digits of the
  // nearest float, 0.10000000149011612, and 1.0e20F shows as 100000002004087734272 with ".0"
  // added. The small value 1.0e-7F takes the exponent form, which needs no added digit.
  const std::vector<Case> cases = {
      {1.0F, "sending factor: 1.0"},
      {0.5F, "sending factor: 0.5"},
      {3.0F, "sending factor: 3.0"},
      {-2.0F, "sending factor: -2.0"},
      {0.1F, "sending factor: 0.10000000149011612"},
      {1.0e-7F, "sending factor: 1.0000000116860974e-07"},
      {1.0e20F, "sending factor: 100000002004087734272.0"},
  };
  ModelDir models;
  RecordingHost host;
  ASSERT_EQ(host.call("init"), answer(true));
  ResultTap tap;
  // No listener: every result prints its line and leaves the load pending.
  ASSERT_EQ(host.load(models.linearModel()), answer(true));
  std::array<float, 1024> g{};
  for (const Case& c : cases) {
    tap.sendToPlugin(g, g, c.factor);
  }
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.emplace_back(c.line);
  // One line per result, in sending order, without running the main queue: the line is printed by
  // the handler itself and not by the queued delivery.
  EXPECT_EQ(host.lines.snapshot(), expected);
}

TEST_F(ResultEvents, WithoutListenerTheLineIsPrintedAndTheLoadStaysPending) {
  ModelDir models;
  const std::string path = models.linearModel();
  RecordingHost host;
  ASSERT_EQ(host.call("init"), answer(true));
  ASSERT_EQ(host.load(path), answer(true));
  // Waits for the printed line because no event will come to wait for.
  ASSERT_TRUE(host.lines.waitForCount(1));
  finishAnalysis();

  EXPECT_EQ(host.lines.snapshot(), std::vector<std::string>{"sending factor: 1.0"});
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(host.load(path), answer(false));
  EXPECT_EQ(host.call("clearLoadNam"), answer(true));
  EXPECT_EQ(host.load(path), answer(true));
}

TEST_F(ResultEvents, ClearLoadNamWhileTheAnalysisRunsDropsItsResult) {
  ModelDir models;
  RecordingHost host;
  ASSERT_EQ(host.call("init"), answer(true));
  ResultTap tap;
  host.listen();
  ASSERT_EQ(host.load(models.linearModel()), answer(true));
  // From here the finished result is held in the tap, so the clear is certain to fall between the
  // measurement and the plugin's handler.
  ASSERT_TRUE(tap.waitForRealResult());
  EXPECT_EQ(host.call("clearLoadNam"), answer(true));
  tap.release(ResultTap::Release::Forward);
  finishAnalysis();

  // Not even the factor line appears, so the handler looks for a pending load before it prints.
  EXPECT_TRUE(host.lines.snapshot().empty());
  EXPECT_TRUE(host.events.empty());
}

TEST_F(ResultEvents, CancelThenListenBeforeTheResultSendsToTheNewSink) {
  ModelDir models;
  const std::string path = models.linearModel();
  RecordingHost host;
  ASSERT_EQ(host.call("init"), answer(true));
  ResultTap tap;
  host.listen();
  ASSERT_EQ(host.load(path), answer(true));
  ASSERT_TRUE(tap.waitForRealResult());
  host.cancel();
  std::vector<host::Value> second;
  // The new listener collects into its own vector, which tells its events apart from those of the
  // cancelled one in host.events. The result is released only afterwards, so it must go to the
  // sink current at delivery, not the one current when the load began.
  host.listen(&second);
  tap.release(ResultTap::Release::Forward);
  ASSERT_TRUE(host::mainQueue().runUntil([&] { return !second.empty(); }, kWaitBound));
  finishAnalysis();

  EXPECT_TRUE(host.events.empty());
  ASSERT_EQ(second.size(), 1U);
  EXPECT_EQ(asMap(second.front()).at("key"), host::Value(path));
}

TEST_F(ResultEvents, CancelledListenerGetsNothingAndTheLoadStaysPending) {
  ModelDir models;
  const std::string path = models.linearModel();
  RecordingHost host;
  ASSERT_EQ(host.call("init"), answer(true));
  ResultTap tap;
  host.listen();
  host.cancel();
  ASSERT_EQ(host.load(path), answer(true));
  std::array<float, 1024> g{};
  tap.sendToPlugin(g, g, 1.0F);
  // Runs the queued delivery, which finds no sink. The line was printed all the same, but only an
  // event that is sent ends the load, so the path stays pending.
  host::mainQueue().runPending();

  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(host.lines.snapshot(), std::vector<std::string>{"sending factor: 1.0"});
  EXPECT_EQ(host.plugin->pendingLoad(), path);
}

TEST_F(ResultEvents, DeliveryQueuedBeforeClearLoadNamIsDropped) {
  ModelDir models;
  const std::string first = models.linearModel("first.nam");
  const std::string second = models.linearModel("second.nam");
  RecordingHost host;
  ASSERT_EQ(host.call("init"), answer(true));
  ResultTap tap;
  // Keeps the models' real results from the plugin, leaving the two made-up ones as the only
  // results it sees.
  tap.release(ResultTap::Release::Drop);
  host.listen();
  ASSERT_EQ(host.load(first), answer(true));
  std::array<float, 1024> stale = testTaps(2.0F);
  tap.sendToPlugin(stale, stale, 1.0F);

  // The host gives up on the first load and starts another before the main
  // queue has run the first result's delivery.
  EXPECT_EQ(host.call("clearLoadNam"), answer(true));
  ASSERT_EQ(host.load(second), answer(true));
  // The queued delivery belongs to the first load. A check for just any pending load would pass
  // here and send the stale filters under the second path, so the delivery has to know which load
  // it was made for.
  host::mainQueue().runPending();
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(host.plugin->pendingLoad(), second);

  std::array<float, 1024> fresh = testTaps(3.0F);
  tap.sendToPlugin(fresh, fresh, 1.0F);
  ASSERT_TRUE(runUntilEvents(host, 1));
  const host::ValueMap& event = asMap(host.events.front());
  EXPECT_EQ(event.at("key"), host::Value(second));
  expectWidenedExactly(event.at("g1"), fresh, "g1");
}

TEST_F(ResultEvents, LoadIsPendingBeforeItsAnalysisCanDeliver) {
  ModelDir models;
  const std::string path = models.linearModel();
  RecordingHost host;
  ASSERT_EQ(host.call("init"), answer(true));
  // Keeps the plugin's own handler, so that the wrapper registered below can note the pending path
  // and then forward the result as usual.
  const std::shared_ptr<const ResultHandler> pluginHandler = CppBridgeFileNameDataCallback.load();
  ASSERT_TRUE(pluginHandler);
  // The starting text tells a handler that never ran from one that ran and found nothing pending,
  // which would store an empty string.
  auto pendingWhenDelivered = std::make_shared<std::string>("(no result)");
  std::shared_ptr<OmbrelPlugin> plugin = host.plugin;
  OmbrelCallbackBridge::registerFileNameCallbackWithBlock(
      [pluginHandler, pendingWhenDelivered, plugin](float* g1, float* g2, float* factor) {
        *pendingWhenDelivered = plugin->pendingLoad();
        (*pluginHandler)(g1, g2, factor);
      });
  host.listen();
  ASSERT_EQ(host.load(path), answer(true));
  ASSERT_TRUE(runUntilEvents(host, 1));
  finishAnalysis();
  // If the path were recorded only after the worker started, a quick analysis could reach the
  // handler first, find nothing pending and lose its result.
  EXPECT_EQ(*pendingWhenDelivered, path);
}

TEST_F(ResultEvents, ResultOfAGivenUpLoadNeverAnswersTheNextOne) {
  ModelDir models;
  const std::string first = models.linearModel("first.nam", "1.0");
  const std::string second = models.linearModel("second.nam", "0.01");
  RecordingHost host;
  ASSERT_EQ(host.call("init"), answer(true));
  // The second model's own result, for reference.
  host.listen();
  ASSERT_EQ(host.load(second), answer(true));
  ASSERT_TRUE(runUntilEvents(host, 1));
  finishAnalysis();
  // A copy, because the events are cleared next and the reference is compared at the end.
  const host::Value reference = host.events.front();
  host.events.clear();

  ResultTap tap;
  ASSERT_EQ(host.load(first), answer(true));
  ASSERT_TRUE(tap.waitForRealResult());
  EXPECT_EQ(host.call("clearLoadNam"), answer(true));
  // The first result now races the second load; it must be dropped either
  // way, and the second load must get its own result.
  tap.release(ResultTap::Release::Forward);
  ASSERT_EQ(host.load(second), answer(true));
  ASSERT_TRUE(runUntilEvents(host, 1));
  finishAnalysis();

  ASSERT_EQ(host.events.size(), 1U);
  // Compares the whole event, so a first result sent under the second path would show in any field
  // that differs.
  EXPECT_EQ(host.events.front(), reference);
  // The two lines come from the reference load and the second load. The given-up load in between
  // printed none.
  EXPECT_EQ(host.lines.snapshot(), (std::vector<std::string>{"sending factor: 1.0", "sending factor: 1.0"}));
}

TEST_F(ResultEvents, ResultsGoToThePluginWhoseInitCameLast) {
  ModelDir models;
  const std::string path = models.linearModel();
  RecordingHost first;
  RecordingHost second;
  ASSERT_EQ(first.call("init"), answer(true));
  // The slot holds a single handler, so this init replaces the one that the first plugin
  // registered.
  ASSERT_EQ(second.call("init"), answer(true));
  first.listen();
  second.listen();
  // Only the second has a pending load; its result must not be lost to the
  // first plugin, which would drop it.
  ASSERT_EQ(second.load(path), answer(true));
  ASSERT_TRUE(runUntilEvents(second, 1));
  finishAnalysis();
  EXPECT_TRUE(first.events.empty());
  EXPECT_TRUE(first.lines.snapshot().empty());
  EXPECT_EQ(second.events.size(), 1U);
}

TEST_F(ResultEvents, PathOutsideTheBasicMultilingualPlaneLoads) {
  ModelDir models;
  // The four bytes encode U+1F3B8, which UTF-16 can only express as the pair D83C DFB8. The path
  // must survive that conversion as one character, and the event must return the original bytes as
  // its key.
  const std::string path = models.linearModel("linear-\xF0\x9F\x8E\xB8.nam");
  RecordingHost host;
  ASSERT_EQ(host.call("init"), answer(true));
  host.listen();
  ASSERT_EQ(host.load(path), answer(true));
  ASSERT_TRUE(runUntilEvents(host, 1));
  EXPECT_EQ(asMap(host.events.front()).at("key"), host::Value(path));
}

}  // namespace
}  // namespace ombrel::test
