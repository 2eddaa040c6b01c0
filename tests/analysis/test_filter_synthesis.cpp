// The filter-curve stage's pieces: the g1 and g2 curves, the full-circle
// magnitudes, the result filters, and the stage itself.
#include "analysis/filter_synthesis.h"
#include "analysis/work_areas.h"
#include "spectral/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using ombrel::kSpectrumBins;

std::vector<float> sampleGains() {
  std::vector<float> gains(ombrel::kToneCount);
  // The gains swing between -1 and 5, starting at 2, so neighbouring tones differ and a curve
  // built from the wrong tone's gain shows up.
  for (int i = 0; i < ombrel::kToneCount; ++i) gains[i] = 2.0f + 3.0f * std::sin(0.3f * static_cast<float>(i));
  return gains;
}

TEST(G1Curve, TonesEndsAndLogLine) {
  const std::vector<float> gains = sampleGains();
  // The fill value lies far outside the range of the gains, so a bin that `g1Curve` failed to
  // write cannot pass for a result.
  std::vector<float> D1(kSpectrumBins, -99.0f);
  ombrel::g1Curve(gains.data(), D1.data());
  // Outside the tones the curve is held level and not extrapolated: bins below 10 repeat the first
  // gain, and bins from 2488 up repeat gain 93.
  for (int n = 0; n < 10; ++n) EXPECT_EQ(D1[n], gains[0]) << n;
  for (int n = 2488; n < kSpectrumBins; ++n) ASSERT_EQ(D1[n], gains[93]) << n;
  for (int i = 0; i < ombrel::kToneCount; ++i) EXPECT_EQ(D1[ToneTest_FftBins[i]], gains[i]) << i;
  // Between neighbouring tones: the straight line against log10(bin).
  for (int i = 0; i + 1 < ombrel::kToneCount; ++i) {
    const int b0 = ToneTest_FftBins[i];
    const int b1 = ToneTest_FftBins[i + 1];
    for (int n = b0 + 1; n < b1; ++n) {
      // The weight is a ratio of logarithms. Between tones at bins 100 and 400, bin 200 gives t =
      // log 2 / log 4 = 0.5, halfway between the two gains, though it is only a third of the way
      // in plain bins.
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
  // The curves are in decibels, so a sum here means that the two filters' linear gains multiply to
  // the measured response.
  for (int n = 0; n < kSpectrumBins; ++n) ASSERT_NEAR(D1[n] + D2[n], response[n], 2e-6f) << n;
}

TEST(FullCircleMagnitude, MirrorsAboutTheMiddle) {
  std::vector<float> curve(kSpectrumBins);
  // The ramp is chosen for round results: bin 0 is at -20 dB, a magnitude of 0.1, and bin 2000 is
  // at 0 dB, a magnitude of 1.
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
  // The mirror pairs bin k with 8191 - k, so its axis lies between 4095 and 4096: both middle bins
  // hold the same value, and the last bin repeats bin 0.
  EXPECT_EQ(M[4096], M[4095]);
  EXPECT_EQ(M[8191], M[0]);
  for (int k = 0; k < kSpectrumBins; ++k) ASSERT_EQ(M[ombrel::kFullCircle - 1 - k], M[k]) << k;
}

TEST(ExtractFir, ReversesTheFirst1024Samples) {
  std::vector<float> ir(ombrel::kFullCircle);
  // Each sample holds its own index, so an output value tells which input sample it came from. Tap
  // 0 must be 1023 and the last tap 0.
  for (int n = 0; n < ombrel::kFullCircle; ++n) ir[n] = static_cast<float>(n);
  std::vector<float> fir(ombrel::kFirLength + 2, -1.0f);  // guard values around the output
  ombrel::extractFir(ir.data(), fir.data() + 1);
  EXPECT_EQ(fir[0], -1.0f);
  EXPECT_EQ(fir[1], 1023.0f);
  EXPECT_EQ(fir[ombrel::kFirLength], 0.0f);
  EXPECT_EQ(fir[ombrel::kFirLength + 1], -1.0f);
}

TEST(FilterCurveStage, FlatCurvesGiveSingleImpulses) {
  // g1 flat at 0 dB and a flat +6.02 dB response: G1IR a unit impulse, G2IR
  // an impulse of 2, up to rounding.
  auto a = std::make_unique<ombrel::WorkAreas>();
  std::fill(std::begin(a->g1GainsDb), std::end(a->g1GainsDb), 0.0f);
  std::fill(std::begin(a->responseDb), std::end(a->responseDb), static_cast<float>(20.0 * std::log10(2.0)));
  // The stage derives g2 as the response minus g1, here 6.02 - 0 dB, a flat magnitude of 2. A flat
  // magnitude with minimum phase is a single impulse at sample 0, so the remaining samples must
  // vanish.
  ASSERT_TRUE(ombrel::filterCurveStage(*a));
  EXPECT_NEAR(a->g1Ir[0], 1.0f, 1e-5f);
  EXPECT_NEAR(a->g2Ir[0], 2.0f, 1e-5f);
  for (int n = 1; n < ombrel::kFullCircle; ++n) {
    ASSERT_NEAR(a->g1Ir[n], 0.0f, 1e-5f) << n;
    ASSERT_NEAR(a->g2Ir[n], 0.0f, 1e-5f) << n;
  }
  ombrel::fillResultFilters(*a);
  EXPECT_EQ(a->firG1[ombrel::kFirLength - 1], a->g1Ir[0]);
  EXPECT_EQ(a->firG2[0], a->g2Ir[ombrel::kFirLength - 1]);
}

TEST(FilterCurveStage, ReportsARefusedMinimumPhaseSynthesis) {
  // Six allocations per synthesis (four of its own, two in hilbert2); the
  // g1 synthesis comes first. A refused one leaves its response alone.
  struct Row {
    const char* name;
    long refused;  // allocations granted before the refused one
  };
  // Counts 0 to 5 fall in the g1 synthesis and 6 to 11 in that of g2. For example, 10 grants all
  // six of g1 and four of g2, so the first allocation inside g2's `hilbert2` is refused.
  const Row rows[] = {{"g1 log array", 0}, {"g1 Hilbert spectrum", 5},  {"g2 log array", 6},
                      {"g2 twiddles", 9},  {"g2 Hilbert twiddles", 10}, {"g2 Hilbert spectrum", 11}};
  for (const Row& row : rows) {
    auto a = std::make_unique<ombrel::WorkAreas>();
    // The two responses get known marker values, so the checks below can tell an array that was
    // left alone from one that was written.
    std::fill(std::begin(a->g1Ir), std::end(a->g1Ir), 0.125f);
    std::fill(std::begin(a->g2Ir), std::end(a->g2Ir), 0.25f);
    // The guard is made after the work areas and anew for each row, so each count starts afresh
    // with the stage's first scratch allocation.
    ombrel::ScratchRefusalGuard guard(row.refused);
    EXPECT_FALSE(ombrel::filterCurveStage(*a)) << row.name;
    if (row.refused < 6) {
      EXPECT_EQ(a->g1Ir[5], 0.125f) << row.name;
    } else {
      EXPECT_NE(a->g1Ir[5], 0.125f) << row.name;
    }
    // This holds in all the rows, even when the last allocation is the refused one: the g2
    // response is not written until its synthesis has all its memory.
    EXPECT_EQ(a->g2Ir[100], 0.25f) << row.name;
  }
}

}  // namespace
