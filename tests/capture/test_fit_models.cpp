// The fit on models: those of the stand-in's own form are captured exactly,
// the demo model closely, one far from the form no worse than its start;
// a model whose output cannot be fitted keeps the start.
#include "capture/fit.h"
#include "capture/material.h"
#include "capture/metrics.h"
#include "tools/model_documents.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace ombrel::capture {
namespace {

namespace md = model_documents;
constexpr double kRate = 48000.0;

PreparedModel build(const md::Document& document) {
  PreparedModel model;
  model.record.version = document["version"];
  model.record.architecture = document["architecture"];
  model.record.config = nlohmann::json(document["config"]);
  model.record.weights = document["weights"].get<std::vector<float>>();
  model.record.sample_rate = kRate;
  model.dsp = nam::get_dsp(model.record);
  // As loadModel prepares a file: the static offset is the output for one
  // sample of silence after the first preparation.
  model.rate = prepareModel(*model.dsp);
  takeStaticOffset(model);
  return model;
}

// One channel of Hardtanh blocks: each block is a two-tap filter (older
// tap first) with no bias, the head a plain 1.
md::Document hardtanhChain(const std::vector<int>& dilations, const std::vector<std::pair<float, float>>& taps) {
  std::vector<float> weights;
  for (const auto& [older, current] : taps) weights.insert(weights.end(), {older, current, 0.0f});
  weights.insert(weights.end(), {1.0f, 0.0f});
  return md::model("ConvNet", md::convnet_config(1, dilations, false, "Hardtanh"), weights);
}

Capture refinedStart(PreparedModel& model) {
  AnalysisOptions options;
  options.compensateDc = options.settle = true;
  return measure(model, options);
}

FitResult fitModel(PreparedModel& model, const Capture& start, int evaluations) {
  FitOptions options;
  options.settings.maxEvaluations = evaluations;
  return fit(model, start, builtInFitMaterial(kRate), options);
}

// Pre-emphasised ESR per default level on evaluate's built-in material,
// which the fit never sees.
std::vector<double> heldOutEsr(PreparedModel& model, const Capture& capture) {
  const MaterialFigures figures = evaluateMaterial(model, capture, builtInMaterial(kRate), kDefaultLevelsDb, false);
  std::vector<double> esr;
  for (const LevelFigures& level : figures.levels) esr.push_back(level.esrPreEmphasis);
  return esr;
}

TEST(FitModels, ModelsOfTheStandInsFormAreCapturedExactly) {
  struct Case {
    const char* name;
    md::Document document;
  };
  const std::vector<Case> cases = {
      {"gain of 10, then Hardtanh", hardtanhChain({1}, {{0.0f, 10.0f}})},
      // A shaping filter (two blocks below the limit), 20 dB of drive into
      // the limit, and a second filter (two blocks that stay below it).
      {"filter, hard limit at 20 dB of drive, filter",
       hardtanhChain({1, 2, 4, 8}, {{0.3f, 0.6f}, {3.0f, 7.0f}, {0.3f, 0.5f}, {0.25f, 0.5f}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // From the default analysis: the refined one is already about as close
    // as float allows for these models, and leaves the fit nothing to gain.
    PreparedModel model = build(c.document);
    const FitResult fitted = fitModel(model, measure(model, AnalysisOptions{}), 150);
    ASSERT_TRUE(fitted.report.used) << fitted.report.note;
    const std::vector<double> esr = heldOutEsr(model, fitted.capture);
    for (std::size_t l = 0; l < esr.size(); ++l) EXPECT_LT(esr[l], 1e-3) << kDefaultLevelsDb[l] << " dB";
  }
}

TEST(FitModels, LinearFilterOfOtherThanMinimumPhaseIsCapturedExactly) {
  // A 9-tap linear-phase low-pass (a delay of four samples, zeros on both
  // sides of the unit circle): the measured filters are minimum phase and
  // g1 = 4/pi drives the limit on full-scale input, though the model never
  // limits. The stand-in can hold it exactly with g1 low enough that
  // nothing clips.
  const std::vector<float> taps{-0.02f, -0.04f, 0.06f, 0.27f, 0.46f, 0.27f, 0.06f, -0.04f, -0.02f};
  PreparedModel model = build(md::model("Linear", md::linear_config(static_cast<int>(taps.size()), false), taps));
  const FitResult fitted = fitModel(model, refinedStart(model), 25);
  ASSERT_TRUE(fitted.report.used) << fitted.report.note;
  const std::vector<double> esr = heldOutEsr(model, fitted.capture);
  for (std::size_t l = 0; l < esr.size(); ++l) EXPECT_LT(esr[l], 1e-5) << kDefaultLevelsDb[l] << " dB";
}

TEST(FitModels, DemoModelComesWithinOnePointFivePercent) {
  PreparedModel model = loadModel(OMBREL_SOURCE_DIR "/models/demo.nam");
  const FitResult fitted = fitModel(model, refinedStart(model), FitSettings{}.maxEvaluations);
  ASSERT_TRUE(fitted.report.used) << fitted.report.note;
  const std::vector<double> esr = heldOutEsr(model, fitted.capture);
  for (std::size_t l = 0; l < esr.size(); ++l) EXPECT_LT(esr[l], 0.015) << kDefaultLevelsDb[l] << " dB";
}

TEST(FitModels, ModelFarFromTheFormIsNoWorseThanItsStart) {
  PreparedModel model = build(md::model("ConvNet", md::convnet_config(3, {1, 2, 4}, false, "Tanh"),
                                        md::uniform_weights(md::convnet_weight_count(3, 3, false), 1.2f, 9)));
  const Capture start = refinedStart(model);
  const FitResult fitted = fitModel(model, start, 50);
  const std::vector<double> before = heldOutEsr(model, start), after = heldOutEsr(model, fitted.capture);
  for (std::size_t l = 0; l < before.size(); ++l) EXPECT_LE(after[l], before[l]) << kDefaultLevelsDb[l] << " dB";
  if (!fitted.report.used) {
    EXPECT_EQ(fitted.capture.g1, start.g1);
    EXPECT_EQ(fitted.capture.g2, start.g2);
  }
}

TEST(FitModels, OutputThatCannotBeFittedKeepsTheStart) {
  struct Case {
    double gain;
    const char* note;
  };
  // A weight beyond float range reads as an infinity: the output of silence
  // is NaN.
  const std::vector<Case> cases = {
      {0.0, "the model's output on the fit material is silent at -36 dB; the capture keeps its start"},
      {1e39, "the model's output for silence is not finite; the capture keeps its start"},
  };
  Capture start;
  start.g1.assign(kFirLength, 0.0f);
  start.g2.assign(kFirLength, 0.0f);
  start.g1[0] = 2.0f;
  start.g2[0] = 0.5f;
  for (const Case& c : cases) {
    PreparedModel model = build(md::gain(c.gain));
    const FitResult fitted = fit(model, start, builtInFitMaterial(kRate), FitOptions{});
    EXPECT_FALSE(fitted.report.used);
    EXPECT_EQ(fitted.report.note, c.note);
    EXPECT_EQ(fitted.capture.g1, start.g1);
    EXPECT_EQ(fitted.capture.g2, start.g2);
  }
  // A start that is not finite (the measurement of such a model) is kept
  // as it is too.
  PreparedModel model = build(md::gain(0.5));
  Capture nan = start;
  nan.g1[3] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(fit(model, nan, builtInFitMaterial(kRate), FitOptions{}).report.note,
            "the start's filters are not two of equal length in finite numbers; the capture keeps its start");
}

// A model that runs a few blocks and then fails.
class FailingModel : public nam::DSP {
public:
  FailingModel() : nam::DSP(kRate) {}
  void process(float* input, float* output, int frames) override {
    if (++calls_ > 5) throw std::runtime_error("the model failed");
    nam::DSP::process(input, output, frames);
  }

private:
  int calls_ = 0;
};

TEST(FitModels, WhatTheModelThrowsReachesTheCaller) {
  PreparedModel model;
  model.dsp = std::make_unique<FailingModel>();
  model.rate = kRate;
  Capture start;
  start.g1.assign(kFirLength, 0.0f);
  start.g2 = start.g1;
  start.g1[0] = start.g2[0] = 1.0f;
  EXPECT_THROW(fit(model, start, builtInFitMaterial(kRate), FitOptions{}), std::runtime_error);
}

}  // namespace
}  // namespace ombrel::capture
