// The fit in the tool: a fitted event read back gives the fitted stand-in,
// and the flags are refused where they cannot apply.
#include "capture/stand_in.h"
#include "cli/fit.h"
#include "support/cli_run.h"
#include "tools/model_documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace ombrel::cli {
namespace {

TEST(Fit, FittedEventReadBackGivesTheSameStandIn) {
  namespace md = model_documents;
  const md::Document document = md::model("ConvNet", md::convnet_config(1, {1}, false, "Hardtanh"),
                                          md::Document::array({0.0, 10.0, 0.0, 1.0, 0.0}));
  capture::PreparedModel model;
  model.record.version = document["version"];
  model.record.architecture = document["architecture"];
  model.record.config = nlohmann::json(document["config"]);
  model.record.weights = document["weights"].get<std::vector<float>>();
  model.dsp = nam::get_dsp(model.record);
  model.rate = capture::prepareModel(*model.dsp);
  // The default analysis: the refined one is already as close as float
  // allows for this model.
  FitFlags flags;
  flags.fit = true;
  flags.start = "default";
  const capture::Capture start = capture::measure(model, startOptions(flags, {}));
  EXPECT_FALSE(start.options.compensateDc || start.options.settle);
  // What is read back does not depend on how far the fit got: twenty
  // evaluations on the first quarter second of each piece of the built-in
  // material are enough to change the filters.
  capture::FitMaterial material = capture::builtInFitMaterial(model.rate);
  for (auto* pieces : {&material.fit, &material.selection})
    for (std::vector<float>& piece : *pieces) piece.resize(std::min<std::size_t>(piece.size(), 12000));
  capture::FitOptions options;
  options.settings.maxEvaluations = 20;
  const capture::FitResult fitted = capture::fit(model, start, material, options);
  ASSERT_TRUE(fitted.report.used) << fitted.report.note;
  ASSERT_NE(fitted.capture.g1, start.g1) << capture::formatFitReport(fitted.report);

  const host::Value event = withFilters(host::ValueMap{{"g1", host::DoubleList{}}, {"key", "m"}}, fitted.capture);
  const auto taps = [&](const char* name) {
    const auto& list = *event.get<host::ValueMap>()->at(name).get<host::DoubleList>();
    return std::vector<float>(list.begin(), list.end());
  };
  const capture::Capture readBack = capture::captureFromFir(taps("g1"), taps("g2"), start.options);
  EXPECT_EQ(readBack.g1, fitted.capture.g1);
  EXPECT_EQ(readBack.g2, fitted.capture.g2);
  EXPECT_EQ(*event.get<host::ValueMap>()->at("key").get<std::string>(), "m");

  std::vector<float> input(5000), a(input.size()), b(input.size());
  for (std::size_t n = 0; n < input.size(); ++n) input[n] = 0.3f * static_cast<float>(std::sin(0.01 * n * n));
  capture::StandIn(readBack).process(input.data(), a.data(), input.size());
  capture::StandIn(fitted.capture).process(input.data(), b.data(), input.size());
  EXPECT_EQ(a, b);
}

TEST(Fit, RenderRefusesTheFitWithoutTheCapture) {
  const test::CliRun run = test::runCli({"render", "--fit", OMBREL_SOURCE_DIR "/models/demo.nam", "in.wav", "out.wav"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("--fit fits the capture: give --capture too"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace ombrel::cli
