// The fit on models: those of the stand-in's own form are captured exactly,
// the demo model closely, one far from the form no worse than its start;
// a model whose output cannot be fitted keeps the start.
#include "analysis/analysis.h"
#include "capture/fit.h"
#include "nam/get_dsp.h"
#include "tools/model_documents.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace ombrel::capture {
namespace {

namespace md = model_documents;
constexpr double kRate = 48000.0;

std::unique_ptr<nam::DSP> build(const md::Document& document) {
  nam::dspData data;
  data.version = document["version"];
  data.architecture = document["architecture"];
  data.config = nlohmann::json(document["config"]);
  data.weights = document["weights"].get<std::vector<float>>();
  data.sample_rate = kRate;
  std::unique_ptr<nam::DSP> model = nam::get_dsp(data);
  model->Reset(kRate, kMaxAnalysisBlock);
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

struct Start {
  std::vector<float> g1, g2;
};

Start refinedStart(nam::DSP& model) {
  Analysis analysis;
  AnalysisOptions options;
  options.compensateDc = options.settle = true;
  analysis.run(&model, options);
  model.Reset(kRate, kMaxAnalysisBlock);
  return {{analysis.firG1().rbegin(), analysis.firG1().rend()}, {analysis.firG2().rbegin(), analysis.firG2().rend()}};
}

FittedFilters fitModel(nam::DSP& model, const Start& start, int evaluations) {
  FitOptions options;
  options.settings.maxEvaluations = evaluations;
  return fitFilters(model, kRate, start.g1, start.g2, builtInFitMaterial(kRate), options);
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
    std::unique_ptr<nam::DSP> model = build(c.document);
    const FittedFilters fitted = fitModel(*model, refinedStart(*model), 150);
    ASSERT_TRUE(fitted.report.used) << fitted.report.note;
    for (const FitLevel& level : fitted.report.heldOut) EXPECT_LT(level.after, 1e-3) << level.levelDb << " dB";
  }
}

TEST(FitModels, DemoModelComesWithinOnePointFivePercent) {
  std::unique_ptr<nam::DSP> model = nam::get_dsp(std::filesystem::path(OMBREL_SOURCE_DIR "/models/demo.nam"));
  model->Reset(kRate, kMaxAnalysisBlock);
  const FittedFilters fitted = fitModel(*model, refinedStart(*model), FitSettings{}.maxEvaluations);
  ASSERT_TRUE(fitted.report.used) << fitted.report.note;
  for (const FitLevel& level : fitted.report.heldOut) {
    if (level.levelDb == -30 || level.levelDb == -18 || level.levelDb == -6 || level.levelDb == 0) {
      EXPECT_LT(level.after, 0.015) << level.levelDb << " dB";
    }
  }
}

TEST(FitModels, ModelFarFromTheFormIsNoWorseThanItsStart) {
  std::unique_ptr<nam::DSP> model =
      build(md::model("ConvNet", md::convnet_config(3, {1, 2, 4}, false, "Tanh"),
                      md::uniform_weights(md::convnet_weight_count(3, 3, false), 1.2f, 9)));
  const Start start = refinedStart(*model);
  const FittedFilters fitted = fitModel(*model, start, 50);
  for (const FitLevel& level : fitted.report.heldOut) EXPECT_LT(level.after, level.before) << level.levelDb << " dB";
  if (!fitted.report.used) {
    EXPECT_EQ(fitted.g1, start.g1);
    EXPECT_EQ(fitted.g2, start.g2);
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
  std::vector<float> g1(kFirLength, 0.0f), g2(kFirLength, 0.0f);
  g1[0] = 2.0f;
  g2[0] = 0.5f;
  for (const Case& c : cases) {
    std::unique_ptr<nam::DSP> model = build(md::gain(c.gain));
    const FittedFilters fitted = fitFilters(*model, kRate, g1, g2, builtInFitMaterial(kRate), FitOptions{});
    EXPECT_FALSE(fitted.report.used);
    EXPECT_EQ(fitted.report.note, c.note);
    EXPECT_EQ(fitted.g1, g1);
    EXPECT_EQ(fitted.g2, g2);
  }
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
  FailingModel model;
  std::vector<float> g1(kFirLength, 0.0f), g2(kFirLength, 0.0f);
  g1[0] = g2[0] = 1.0f;
  EXPECT_THROW(fitFilters(model, kRate, g1, g2, builtInFitMaterial(kRate), FitOptions{}), std::runtime_error);
}

}  // namespace
}  // namespace ombrel::capture
