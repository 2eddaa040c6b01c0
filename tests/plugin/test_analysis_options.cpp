// The analysis options reach the plugin's measurement through the bridge:
// the events carry the filters of an analysis run with those options, and
// the defaults give the host contract's filters again.
#include "analysis/analysis.h"
#include "nam/get_dsp.h"
#include "plugin_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace ombrel::test {
namespace {

std::vector<double> widened(std::span<const float, kFirLength> fir) {
  return std::vector<double>(fir.begin(), fir.end());
}

using AnalysisOptionsThroughTheBridge = PluginTest;

TEST_F(AnalysisOptionsThroughTheBridge, EventsCarryTheFiltersOfTheOptionsSet) {
  ModelDir models;
  const std::string path = models.linearModel("gain.nam", "0.5");
  RecordingHost host;
  ASSERT_EQ(host.call("init"), answer(true));
  host.listen();

  const AnalysisOptions refined{.compensateDc = true, .settle = true};
  for (const AnalysisOptions& options : {refined, AnalysisOptions{}}) {
    OmbrelCallbackBridge::setAnalysisOptions(options);
    host.events.clear();
    ASSERT_EQ(host.load(path), answer(true));
    ASSERT_TRUE(runUntilEvents(host, 1));
    finishAnalysis();

    std::unique_ptr<nam::DSP> model = nam::get_dsp(std::filesystem::path(path));
    model->Reset(model->GetModelSampleRate(), kMaxAnalysisBlock);
    Analysis analysis;
    ASSERT_TRUE(analysis.run(model.get(), options));
    const host::ValueMap* event = host.events.front().get<host::ValueMap>();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(*event->at("g1").get<host::DoubleList>(), widened(analysis.firG1())) << options.settle;
    EXPECT_EQ(*event->at("g2").get<host::DoubleList>(), widened(analysis.firG2())) << options.settle;
  }
}

}  // namespace
}  // namespace ombrel::test
