// The evaluation's figures: on models of the capture's form and of another
// form, and the comparison itself.
#include "capture/metrics.h"
#include "support/temp_dir.h"
#include "tools/model_documents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace ombrel::capture;

// A one-channel ConvNet at 48 kHz as model-file text: each block is
// (tap on x[n - dilation], tap on x[n], bias), then the head (weight, bias).
std::string convNetText(const std::string& activation, const std::vector<int>& dilations,
                        const std::vector<double>& weights) {
  namespace md = model_documents;
  return md::model("ConvNet", md::convnet_config(1, dilations, false, activation), weights, {.sample_rate = 48000})
      .dump();
}

// A gain of 10, then a hard limit at +-1.
const std::string kGainThenLimit = convNetText("Hardtanh", {1}, {0, 10, 0, 1, 0});
// A treble boost 20 - 10 z^-1 (+20 dB drive at DC), the hard limit, then a
// low-pass 0.2 (1 + z^-1)(1 + 0.2 z^-2); the small taps keep the later
// blocks inside Hardtanh's linear range.
const std::string kShapedLimit = convNetText("Hardtanh", {1, 1, 2}, {-10, 20, 0, 0.2, 0.2, 0, 0.1, 0.5, 0, 2, 0});
// A filter into a half-wave rectifier: nonlinear at every level, no limit.
const std::string kRectifier = convNetText("ReLU", {1}, {0.5, 1, 0, 1, 0});

std::vector<LevelFigures> evaluateText(const ombrel::test::TempDir& dir, const std::string& name,
                                       const std::string& text) {
  PreparedModel model = loadModel(dir.write(name, text));
  const Capture capture = measure(model, {});
  return evaluateMaterial(model, capture, builtInMaterial(model.rate), kDefaultLevelsDb, false).levels;
}

TEST(Evaluate, CaptureStandsInForModelsOfItsFormOnly) {
  const ombrel::test::TempDir dir("ombrel-evaluate");
  const std::vector<LevelFigures> limit = evaluateText(dir, "limit.nam", kGainThenLimit);
  const std::vector<LevelFigures> shaped = evaluateText(dir, "shaped.nam", kShapedLimit);
  const std::vector<LevelFigures> rectifier = evaluateText(dir, "rectifier.nam", kRectifier);
  ASSERT_EQ(limit.size(), kDefaultLevelsDb.size());
  for (std::size_t i = 0; i < limit.size(); ++i) {
    SCOPED_TRACE(kDefaultLevelsDb[i]);
    EXPECT_LT(limit[i].esrPreEmphasis, 0.02);
    EXPECT_LT(shaped[i].esrPreEmphasis, 0.05);
    EXPECT_GT(rectifier[i].esrPreEmphasis, 10 * limit[i].esrPreEmphasis);
    EXPECT_NEAR(limit[i].peakDb, kDefaultLevelsDb[i], 1e-4);
    // Above the DC filter's corner the limiter's capture keeps the spectrum.
    for (std::size_t b = 1; b < kOctaveBandsHz.size(); ++b) {
      ASSERT_TRUE(limit[i].bandDifferenceDb[b].has_value());
      EXPECT_NEAR(*limit[i].bandDifferenceDb[b], 0.0, 0.5) << kOctaveBandsHz[b] << " Hz";
    }
  }
}

TEST(Evaluate, ModelsStaticOffsetIsReportedApartAndLeftOutOfTheFigures) {
  // The gain-then-limit model with an output offset (its head's bias) is
  // judged against the capture of the same model without it: the figures
  // must be those of the model without the offset.
  const ombrel::test::TempDir dir("ombrel-evaluate");
  PreparedModel plain = loadModel(dir.write("plain.nam", kGainThenLimit));
  const Capture capture = measure(plain);
  const Material material = builtInMaterial(plain.rate);
  const std::vector<double> levels{-30, 0};
  const MaterialFigures reference = evaluateMaterial(plain, capture, material, levels, false);
  EXPECT_EQ(reference.staticOffset, 0.0f);
  EXPECT_EQ(toJson(reference)["static_offset"], 0.0);
  for (const double offset : {1e-4, 1e-3, 1e-2, 0.1, -0.1}) {
    SCOPED_TRACE(offset);
    PreparedModel biased = loadModel(dir.write("biased.nam", convNetText("Hardtanh", {1}, {0, 10, 0, 1, offset})));
    const MaterialFigures figures = evaluateMaterial(biased, capture, material, levels, false);
    EXPECT_EQ(figures.staticOffset, static_cast<float>(offset));
    EXPECT_EQ(toJson(figures)["static_offset"], static_cast<double>(static_cast<float>(offset)));
    ASSERT_EQ(figures.levels.size(), reference.levels.size());
    for (std::size_t i = 0; i < figures.levels.size(); ++i) {
      const LevelFigures &got = figures.levels[i], &want = reference.levels[i];
      EXPECT_NEAR(got.esr, want.esr, 1e-4 * want.esr) << levels[i];
      EXPECT_NEAR(got.esrPreEmphasis, want.esrPreEmphasis, 1e-4 * want.esrPreEmphasis) << levels[i];
      for (std::size_t b = 0; b < kOctaveBandsHz.size(); ++b) {
        ASSERT_EQ(got.bandDifferenceDb[b].has_value(), want.bandDifferenceDb[b].has_value());
        if (want.bandDifferenceDb[b]) {
          EXPECT_NEAR(*got.bandDifferenceDb[b], *want.bandDifferenceDb[b], 1e-3);
        }
      }
    }
  }
}

TEST(Evaluate, ComparisonFigures) {
  const Material material = builtInMaterial(48000.0);
  const std::vector<float>& y = material.samples;
  std::vector<float> scaled(y.size()), silence(y.size(), 0.0f);
  for (std::size_t n = 0; n < y.size(); ++n) scaled[n] = 0.9f * y[n];

  const LevelFigures same = compareOutputs(y, y, 48000.0);
  EXPECT_EQ(same.esr, 0.0);
  EXPECT_FALSE(same.silent);

  // A tenth less amplitude everywhere: ESR 1% plain and pre-emphasised,
  // every band 0.9 dB down.
  const LevelFigures quieter = compareOutputs(y, scaled, 48000.0);
  EXPECT_NEAR(quieter.esr, 0.01, 1e-6);
  EXPECT_NEAR(quieter.esrPreEmphasis, 0.01, 1e-6);
  for (const auto& d : quieter.bandDifferenceDb) {
    ASSERT_TRUE(d.has_value());
    EXPECT_NEAR(*d, 20 * std::log10(0.9), 1e-4);
  }

  const LevelFigures silent = compareOutputs(silence, y, 48000.0);
  EXPECT_TRUE(silent.silent);
  EXPECT_TRUE(std::isnan(silent.esr));
  for (const auto& d : silent.bandDifferenceDb) EXPECT_FALSE(d.has_value());

  // At 32 kHz the 16 kHz band lies above Nyquist.
  EXPECT_FALSE(compareOutputs(y, y, 32000.0).bandDifferenceDb.back().has_value());
}

}  // namespace
