// The filter-curve stage's pieces: the g1 and g2 curves, the full-circle
// magnitudes, the result filters, and the stage itself.
#include "analysis/filter_synthesis.h"

#include "analysis/work_areas.h"
#include "spectral/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using ombrel::kSpectrumBins;

std::vector<float> sampleGains() {
  std::vector<float> gains(ombrel::kToneCount);
  for (int i = 0; i < ombrel::kToneCount; ++i) gains[i] = 2.0f + 3.0f * std::sin(0.3f * static_cast<float>(i));
  return gains;
}

TEST(G1Curve, TonesEndsAndLogLine) {
  const std::vector<float> gains = sampleGains();
  std::vector<float> D1(kSpectrumBins, -99.0f);
  ombrel::g1Curve(gains.data(), D1.data());
  for (int n = 0; n < 10; ++n) EXPECT_EQ(D1[n], gains[0]) << n;
  for (int n = 2488; n < kSpectrumBins; ++n) ASSERT_EQ(D1[n], gains[93]) << n;
  for (int i = 0; i < ombrel::kToneCount; ++i) EXPECT_EQ(D1[ToneTest_FftBins[i]], gains[i]) << i;
  // Between neighbouring tones: the straight line against log10(bin).
  for (int i = 0; i + 1 < ombrel::kToneCount; ++i) {
    const int b0 = ToneTest_FftBins[i];
    const int b1 = ToneTest_FftBins[i + 1];
    for (int n = b0 + 1; n < b1; ++n) {
      const double t = std::log10(double(n) / b0) / std::log10(double(b1) / b0);
      ASSERT_NEAR(D1[n], (1.0 - t) * gains[i] + t * gains[i + 1], 2e-5) << "bin " << n;
    }
  }
}

TEST(G2Curve, AddsUpToTheResponse) {
  const std::vector<float> gains = sampleGains();
  std::vector<float> D1(kSpectrumBins);
  ombrel::g1Curve(gains.data(), D1.data());
  std::vector<float> response(kSpectrumBins);
  for (int n = 0; n < kSpectrumBins; ++n) response[n] = -10.0f + 0.003f * static_cast<float>(n);
  std::vector<float> D2(kSpectrumBins);
  ombrel::g2Curve(response.data(), D1.data(), D2.data());
  for (int n = 0; n < kSpectrumBins; ++n) ASSERT_NEAR(D1[n] + D2[n], response[n], 2e-6f) << n;
}

TEST(FullCircleMagnitude, MirrorsAboutTheMiddle) {
  std::vector<float> curve(kSpectrumBins);
  for (int n = 0; n < kSpectrumBins; ++n) curve[n] = -20.0f + 0.01f * static_cast<float>(n);
  curve[17] = -INFINITY;
  std::vector<float> M(ombrel::kFullCircle, -1.0f);
  ombrel::fullCircleMagnitude(curve.data(), M.data());
  EXPECT_NEAR(M[0], 0.1f, 1e-7f);
  EXPECT_NEAR(M[2000], 1.0f, 1e-6f);
  for (int k : {1, 1000, 3000, 4095}) {
    const double expected = std::pow(10.0, curve[k] / 20.0);
    EXPECT_NEAR(M[k], expected, 1e-6 * expected) << k;
  }
  EXPECT_EQ(M[17], 0.0f);  // -inf dB becomes a zero magnitude
  EXPECT_EQ(M[4096], M[4095]);
  EXPECT_EQ(M[8191], M[0]);
  for (int k = 0; k < kSpectrumBins; ++k) ASSERT_EQ(M[ombrel::kFullCircle - 1 - k], M[k]) << k;
}

TEST(ExtractFir, ReversesTheFirst1024Samples) {
  std::vector<float> ir(ombrel::kFullCircle);
  for (int n = 0; n < ombrel::kFullCircle; ++n) ir[n] = static_cast<float>(n);
  std::vector<float> fir(ombrel::kFirLength + 2, -1.0f);  // guard values around the output
  ombrel::extractFir(ir.data(), fir.data() + 1);
  EXPECT_EQ(fir[0], -1.0f);
  EXPECT_EQ(fir[1], 1023.0f);
  EXPECT_EQ(fir[ombrel::kFirLength], 0.0f);
  EXPECT_EQ(fir[ombrel::kFirLength + 1], -1.0f);
}

class FilterCurveStage : public ::testing::Test {
protected:
  void SetUp() override {
    std::copy(std::begin(g1GainsDb), std::end(g1GainsDb), savedGains.begin());
    std::copy(std::begin(G1IR), std::end(G1IR), savedG1.begin());
    std::copy(std::begin(G2IR), std::end(G2IR), savedG2.begin());
  }
  void TearDown() override {
    std::copy(savedGains.begin(), savedGains.end(), g1GainsDb);
    std::copy(savedG1.begin(), savedG1.end(), G1IR);
    std::copy(savedG2.begin(), savedG2.end(), G2IR);
  }
  std::vector<float> savedGains = std::vector<float>(ombrel::kToneCount);
  std::vector<float> savedG1 = std::vector<float>(ombrel::kFullCircle);
  std::vector<float> savedG2 = std::vector<float>(ombrel::kFullCircle);
};

TEST_F(FilterCurveStage, FlatCurvesGiveSingleImpulses) {
  // g1 flat at 0 dB and a flat +6.02 dB response: G1IR a unit impulse, G2IR
  // an impulse of 2, up to rounding.
  std::fill(std::begin(g1GainsDb), std::end(g1GainsDb), 0.0f);
  const std::vector<float> response(kSpectrumBins, static_cast<float>(20.0 * std::log10(2.0)));
  ASSERT_TRUE(ombrel::filterCurveStage(response.data()));
  EXPECT_NEAR(G1IR[0], 1.0f, 1e-5f);
  EXPECT_NEAR(G2IR[0], 2.0f, 1e-5f);
  for (int n = 1; n < ombrel::kFullCircle; ++n) {
    ASSERT_NEAR(G1IR[n], 0.0f, 1e-5f) << n;
    ASSERT_NEAR(G2IR[n], 0.0f, 1e-5f) << n;
  }
  ombrel::fillResultFilters();
  EXPECT_EQ(NamFirG1[ombrel::kFirLength - 1], G1IR[0]);
  EXPECT_EQ(NamFirG2[0], G2IR[ombrel::kFirLength - 1]);
}

TEST_F(FilterCurveStage, RefusedArrayLeavesTheResponsesAlone) {
  std::fill(std::begin(G1IR), std::end(G1IR), 0.125f);
  std::fill(std::begin(G2IR), std::end(G2IR), 0.25f);
  const std::vector<float> response(kSpectrumBins, 0.0f);
  for (long successes : {0L, 1L, 2L, 3L}) {  // D1, D2, M1, M2 refused
    ombrel::ScratchLimitGuard guard(successes);
    EXPECT_FALSE(ombrel::filterCurveStage(response.data())) << successes;
    EXPECT_EQ(G1IR[0], 0.125f) << successes;
    EXPECT_EQ(G2IR[100], 0.25f) << successes;
  }
}

}  // namespace
