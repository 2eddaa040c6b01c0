// The transfer-function stage: bands and weights of the log-frequency
// smoothing, the smoothed magnitude, and the stage on a known response.
#include "analysis/dc_remover.h"
#include "analysis/transfer_function.h"
#include "analysis/work_areas.h"
#include "spectral/scratch.h"
#include "spectral/spectrum.h"
#include "support/dc_remover_response.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using ombrel::kSpectrumBins;

// Returns the weights in bin order, so weights[i] belongs to bin band.lo + i. The band itself is
// handed back only when bandOut is given.
std::vector<double> weightsOf(int k, ombrel::SmoothingBand* bandOut = nullptr) {
  const ombrel::SmoothingBand band = ombrel::smoothingBand(k);
  if (bandOut != nullptr) *bandOut = band;
  std::vector<double> weights;
  for (int i = band.lo; i <= band.hi; ++i) weights.push_back(ombrel::smoothingWeight(band, k, i));
  return weights;
}

TEST(Smoothing, BandFactorIsTwoToTheOneFortyEighth) {
  EXPECT_FLOAT_EQ(ombrel::kSmoothingBandFactor, 1.0145453f);
  EXPECT_NEAR(ombrel::kSmoothingBandFactor, std::pow(2.0, 1.0 / 48.0), 1e-7);
}

// For k = 10 the edges are floor(10 / 1.01454) = 9 and ceil(10 * 1.01454) = 11. The triangle's
// feet lie one bin outside, at 8 and 12, so bin 9 weighs ln(9/8) / ln(10/8) = 0.528 and bin 11
// weighs ln(12/11) / ln(12/10) = 0.477. For k = 2 the lower edge would be floor(1.97) = 1 and is
// clamped to 2.
TEST(Smoothing, ExampleBandsAndWeights) {
  struct Row {
    const char* name;
    int k;
    int lo;
    int hi;
    std::vector<double> weights;  // empty: only the band is checked
  };
  const Row rows[] = {
      {"k=2, clamped below", 2, 2, 3, {1.0, 0.415}},
      {"k=10", 10, 9, 11, {0.528, 1.0, 0.477}},
      {"k=100", 100, 98, 102, {0.337, 0.670, 1.0, 0.663, 0.330}},
      {"k=1000, 31 bins", 1000, 985, 1015, {}},
      {"k=4095, cut at the top", 4095, 4036, 4095, {}},
  };
  for (const Row& row : rows) {
    ombrel::SmoothingBand band{};
    const std::vector<double> weights = weightsOf(row.k, &band);
    EXPECT_EQ(band.lo, row.lo) << row.name;
    EXPECT_EQ(band.hi, row.hi) << row.name;
    // Bounded by both sizes, so that a band of the wrong length fails the checks instead of
    // reading past the end of a vector.
    for (std::size_t i = 0; i < row.weights.size() && i < weights.size(); ++i) {
      EXPECT_NEAR(weights[i], row.weights[i], 0.0005) << row.name << ", bin " << band.lo + static_cast<int>(i);
    }
    if (!row.weights.empty()) {
      EXPECT_EQ(weights.size(), row.weights.size()) << row.name;
    }
  }
}

// The upper edge is clamped to the centre bin itself, so this band has only a rising side: 4036 to
// 4095, 60 bins. Its first weight is small, about 0.017, but not zero, because the foot lies at
// bin 4035, outside the band.
TEST(Smoothing, TopBandRisesToOneAtItsLastBin) {
  ombrel::SmoothingBand band{};
  const std::vector<double> weights = weightsOf(4095, &band);
  ASSERT_EQ(weights.size(), 60u);
  EXPECT_DOUBLE_EQ(weights.back(), 1.0);
  for (std::size_t i = 1; i < weights.size(); ++i) EXPECT_GT(weights[i], weights[i - 1]);
  EXPECT_GT(weights.front(), 0.0);
}

// Starts at 2 because bins 0 and 1 have no band of their own. A lower edge of 1 would put the foot
// at bin 0, where the logarithmic ratio has no finite value.
TEST(Smoothing, EveryBandHoldsItsCentreWithApexOne) {
  for (int k = 2; k < kSpectrumBins; ++k) {
    const ombrel::SmoothingBand band = ombrel::smoothingBand(k);
    ASSERT_GE(band.lo, 2) << k;
    ASSERT_LE(band.hi, 4095) << k;
    ASSERT_LE(band.lo, k) << k;
    ASSERT_GE(band.hi, k) << k;
    ASSERT_GT(band.rise, 0.0) << k;
    ASSERT_GT(band.fall, 0.0) << k;
    ASSERT_DOUBLE_EQ(ombrel::smoothingWeight(band, k, k), 1.0) << k;
  }
}

// Holds only if the weighted sum is divided by the sum of the weights. S starts at -1, so a bin
// left unwritten fails too.
TEST(Smoothing, ConstantMagnitudeIsKept) {
  for (float g : {1.0f, 0.25f, 3.7f}) {
    std::vector<float> H(kSpectrumBins, g);
    std::vector<float> S(kSpectrumBins, -1.0f);
    ombrel::smoothMagnitude(H.data(), S.data());
    for (int k = 0; k < kSpectrumBins; ++k) ASSERT_NEAR(S[k], g, 1e-6f * g) << "g " << g << ", bin " << k;
  }
}

TEST(Smoothing, LowestBinsRepeatBinTwo) {
  std::vector<float> H(kSpectrumBins);
  // Neighbouring bins differ: H[0] = 1.00, H[1] = 1.01 and H[2] = 1.02. Bins 0 and 1 therefore
  // match S[2], about 1.023, only if they are copied from it and not passed through from H.
  for (int k = 0; k < kSpectrumBins; ++k) H[k] = 1.0f + 0.01f * static_cast<float>(k % 7);
  std::vector<float> S(kSpectrumBins);
  ombrel::smoothMagnitude(H.data(), S.data());
  EXPECT_EQ(S[0], S[2]);
  EXPECT_EQ(S[1], S[2]);
}

TEST(Smoothing, IsTheRootOfTheWeightedMeanPower) {
  // A direct evaluation at a few bins, weights recomputed from the rule.
  std::vector<float> H(kSpectrumBins);
  for (int k = 0; k < kSpectrumBins; ++k) H[k] = 0.5f + 0.4f * std::sin(0.37f * static_cast<float>(k));
  std::vector<float> S(kSpectrumBins);
  ombrel::smoothMagnitude(H.data(), S.data());
  const double f = std::pow(2.0, 1.0 / 48.0);
  for (int k : {2, 3, 10, 57, 100, 1000, 2488, 4000, 4095}) {
    const int lo = std::max(2, static_cast<int>(std::floor(k / f)));
    const int hi = std::min(4095, static_cast<int>(std::ceil(k * f)));
    double sumW = 0.0;
    double sumP = 0.0;
    for (int i = lo; i <= hi; ++i) {
      // Each side is a straight line in log frequency, from 0 at the bin just outside the band to
      // 1 at k. The centre is counted once, on the rising side.
      const double w = i <= k ? std::log(double(i) / (lo - 1)) / std::log(double(k) / (lo - 1))
                              : std::log(double(hi + 1) / i) / std::log(double(hi + 1) / k);
      sumW += w;
      sumP += w * double(H[i]) * double(H[i]);
    }
    // The mean is taken over power, not magnitude, and the root comes last. Averaging H directly
    // would give a smaller value wherever H varies within the band.
    EXPECT_NEAR(S[k], std::sqrt(sumP / sumW), 1e-5) << "bin " << k;
  }
}

// Y[k] = k over X = 2 gives H[k] = k / 2, so bin 2 is 1 (0 dB), bin 20 is 10 (20 dB) and bin 0 is
// 0.
TEST(TransferMagnitude, RatioAndDb) {
  std::vector<float> X(kSpectrumBins, 2.0f);
  std::vector<float> Y(kSpectrumBins);
  for (int k = 0; k < kSpectrumBins; ++k) Y[k] = static_cast<float>(k);
  std::vector<float> H(kSpectrumBins);
  std::vector<float> dB(kSpectrumBins);
  ombrel::transferMagnitude(X.data(), Y.data(), H.data());
  ombrel::responseInDb(H.data(), dB.data());
  EXPECT_EQ(H[0], 0.0f);
  EXPECT_TRUE(std::isinf(dB[0]) && dB[0] < 0.0f);  // carried on as -inf
  EXPECT_EQ(H[20], 10.0f);
  EXPECT_NEAR(dB[20], 20.0f, 1e-5f);
  EXPECT_NEAR(dB[2], 0.0f, 1e-6f);
}

TEST(TransferFunctionStage, ScaledExcitationGivesAFlatResponse) {
  // An output of 0.5 x BLA_x: H = 0.5 at every bin, -6.02 dB, S = H.
  auto a = std::make_unique<ombrel::WorkAreas>();
  for (int n = 0; n < ombrel::kExcitationLength; ++n) a->output[n] = 0.5f * BLA_x[n];
  ASSERT_TRUE(ombrel::transferFunctionStage(*a, false));

  std::vector<float> excitationMagnitude(kSpectrumBins);
  ASSERT_TRUE(ombrel::getSpectrum(BLA_x, excitationMagnitude.data(), 1));
  for (int k = 0; k < kSpectrumBins; ++k) {
    // After the stage g2Ir holds the two magnitude spectra end to end, the excitation's first and
    // the output's from kSpectrumBins on. Halving is exact in binary floating point, so these and
    // the ratio are compared for equality.
    ASSERT_EQ(a->g2Ir[k], excitationMagnitude[k]) << k;
    ASSERT_EQ(a->g2Ir[kSpectrumBins + k], 0.5f * excitationMagnitude[k]) << k;
    ASSERT_EQ(a->transfer[k], 0.5f) << k;
    ASSERT_NEAR(a->responseDb[k], -6.0206f, 1e-4f) << k;
    ASSERT_NEAR(a->smoothed[k], 0.5f, 1e-6f) << k;
  }
}

TEST(TransferFunctionStage, DcCompensationDividesTheRemoverOutWithAFloor) {
  // The output is the excitation itself, so H is 1 and the compensated H is
  // 1 / max(gain of the remover, 0.01) from bin 2 up; bins 0 and 1 hold
  // bin 2's value.
  auto a = std::make_unique<ombrel::WorkAreas>();
  std::copy(std::begin(BLA_x), std::end(BLA_x), a->output);
  ASSERT_TRUE(ombrel::transferFunctionStage(*a, true));
  for (int k : {2, 3, 10, 100, 4095}) {
    const double divisor = ombrel::test::dcCompensationDivisor(k);
    // The tolerance is relative: at the floor of 0.01 the expected value is 100 and the allowed
    // error 1e-4.
    EXPECT_NEAR(a->transfer[k], 1.0 / divisor, 1e-6 / divisor) << k;
  }
  // Bin 2's value is repeated here because dividing by the remover's gain at these bins would
  // boost them by up to 100.
  EXPECT_EQ(a->transfer[0], a->transfer[2]);
  EXPECT_EQ(a->transfer[1], a->transfer[2]);
  EXPECT_EQ(ombrel::dcCompensationDivisor(1), 0.01);  // -52 dB, floored at -40 dB
  EXPECT_GT(ombrel::dcCompensationDivisor(0), 0.01);  // -39 dB at DC
}

TEST(TransferFunctionStage, RefusedSpectrumLeavesTheResponsesAlone) {
  // Three allocations per spectrum: the excitation's first, then the output's.
  for (long refused : {0L, 2L, 3L, 5L}) {
    auto a = std::make_unique<ombrel::WorkAreas>();
    // The marker -1 shows whether the stage wrote to these arrays before it gave up.
    std::fill(std::begin(a->responseDb), std::end(a->responseDb), -1.0f);
    std::fill(std::begin(a->smoothed), std::end(a->smoothed), -1.0f);
    ombrel::ScratchRefusalGuard guard(refused);
    EXPECT_FALSE(ombrel::transferFunctionStage(*a, false)) << refused;
    EXPECT_EQ(a->responseDb[100], -1.0f) << refused;
    EXPECT_EQ(a->smoothed[100], -1.0f) << refused;
  }
}

}  // namespace
