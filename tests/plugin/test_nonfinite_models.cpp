// A model file whose weights read as infinities loads through the host
// flow like any other: its event arrives (with NaN filters), the pending
// load ends, and the next load gets its own, finite result.
#include "plugin_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace ombrel::test {
namespace {

const host::DoubleList& taps(const host::Value& event, const char* key) {
  static const host::DoubleList none;
  const host::ValueMap* map = event.get<host::ValueMap>();
  EXPECT_NE(map, nullptr);
  if (map == nullptr || !map->contains(key)) return none;
  const host::DoubleList* list = map->at(key).get<host::DoubleList>();
  EXPECT_NE(list, nullptr) << key;
  return list ? *list : none;
}

int countIf(const host::DoubleList& values, bool (*test)(double)) {
  int count = 0;
  for (const double value : values) count += test(value) ? 1 : 0;
  return count;
}

bool isNaN(double value) { return std::isnan(value); }
bool isFinite(double value) { return std::isfinite(value); }

using NonFiniteModels = PluginTest;

TEST_F(NonFiniteModels, InfiniteWeightGivesOneEventOfNaNFiltersAndTheHostGoesOn) {
  ModelDir models;
  // 1e39 is beyond float range: the weight reads as +infinity.
  const std::string infinite = models.linearModel("infinite.nam", "1e39");
  const std::string unity = models.linearModel("unity.nam", "1.0");
  RecordingHost host;
  ASSERT_EQ(host.call("init"), answer(true));
  host.listen();

  ASSERT_EQ(host.load(infinite), answer(true));
  ASSERT_TRUE(runUntilEvents(host, 1));
  finishAnalysis();
  ASSERT_EQ(host.events.size(), 1U);
  const host::Value& event = host.events.front();
  const host::ValueMap* map = event.get<host::ValueMap>();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->at("key"), host::Value(infinite));
  EXPECT_EQ(map->at("factor"), host::Value(1.0));
  EXPECT_EQ(map->at("type"), host::Value("Capt"));
  EXPECT_EQ(taps(event, "g1").size(), 1024U);
  EXPECT_EQ(countIf(taps(event, "g1"), isNaN), 1024);
  EXPECT_EQ(taps(event, "g2").size(), 1024U);
  EXPECT_EQ(countIf(taps(event, "g2"), isNaN), 1024);
  EXPECT_EQ(host.lines.snapshot(), std::vector<std::string>{"sending factor: 1.0"});
  EXPECT_EQ(host.plugin->pendingLoad(), "");

  ASSERT_EQ(host.load(unity), answer(true));
  ASSERT_TRUE(runUntilEvents(host, 2));
  finishAnalysis();
  ASSERT_EQ(host.events.size(), 2U);
  const host::ValueMap* next = host.events.back().get<host::ValueMap>();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->at("key"), host::Value(unity));
  EXPECT_EQ(countIf(taps(host.events.back(), "g1"), isFinite), 1024);
  EXPECT_EQ(countIf(taps(host.events.back(), "g2"), isFinite), 1024);
}

}  // namespace
}  // namespace ombrel::test
