// The excitation table: its spectrum, checked with a direct double-precision
// transform of the float samples, and its level.
#include "analysis/work_areas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace {

constexpr int kN = ombrel::kExcitationLength;

// The magnitude the table is built for at bin k (0..4095).
double designedMagnitude(int k) {
  if (k <= 6) return 0.006476;
  const double value = 0.016921 / std::sqrt(static_cast<double>(k));
  const double scale = std::pow(10.0, 3 - static_cast<int>(std::floor(std::log10(value))));
  return std::round(value * scale) / scale;
}

// Direct DFT of the table in double precision, bins 0..4096.
class BlaXSpectrum : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    spectrum.assign(kN / 2 + 1, {});
    std::vector<double> cosTable(kN);
    std::vector<double> sinTable(kN);
    for (int m = 0; m < kN; ++m) {
      const double angle = 2.0 * M_PI * m / kN;
      cosTable[m] = std::cos(angle);
      sinTable[m] = std::sin(angle);
    }
    for (int k = 0; k <= kN / 2; ++k) {
      double re = 0.0;
      double im = 0.0;
      for (int n = 0; n < kN; ++n) {
        const int m = static_cast<int>((static_cast<long>(k) * n) % kN);
        re += BLA_x[n] * cosTable[m];
        im -= BLA_x[n] * sinTable[m];
      }
      spectrum[k] = {re, im};
    }
  }
  static inline std::vector<std::complex<double>> spectrum;
};

TEST_F(BlaXSpectrum, EveryBinHasItsDesignedMagnitude) {
  // The float samples carry a relative rounding of about 6e-8 each; over the
  // transform that stays far below 1e-5 of the smallest magnitude (2.6e-4).
  for (int k = 0; k < kN / 2; ++k) {
    const double magnitude = std::abs(spectrum[k]);
    ASSERT_NEAR(magnitude, designedMagnitude(k), 1e-5 * designedMagnitude(k)) << "bin " << k;
  }
}

TEST_F(BlaXSpectrum, MagnitudeExamplesFromTheDesign) {
  struct Row {
    const char* name;
    int bin;
    double magnitude;
  };
  const Row rows[] = {{"dc", 0, 0.006476},
                      {"flat top end", 6, 0.006476},
                      {"first pink bin", 7, 0.006396},
                      {"bin 100", 100, 0.001692},
                      {"last bin", 4095, 0.0002644}};
  for (const Row& row : rows) {
    EXPECT_NEAR(std::abs(spectrum[row.bin]), row.magnitude, 1e-5 * row.magnitude) << row.name;
  }
}

TEST_F(BlaXSpectrum, DcIsRealAndPositiveAndNyquistIsEmpty) {
  EXPECT_NEAR(spectrum[0].real(), 0.006476, 1e-9);
  EXPECT_NEAR(spectrum[0].imag(), 0.0, 1e-12);
  EXPECT_LT(std::abs(spectrum[kN / 2]), 1e-9);
}

TEST_F(BlaXSpectrum, PhasesSpreadEvenlyOverTheCircle) {
  // Bins 1..4095 carry the 4095 evenly spaced angles in a shuffled order:
  // sorted, neighbouring phases are 2 pi / 4095 apart.
  std::vector<double> phases;
  for (int k = 1; k < kN / 2; ++k) phases.push_back(std::arg(spectrum[k]));
  std::sort(phases.begin(), phases.end());
  const double step = 2.0 * M_PI / (kN / 2 - 1);
  for (std::size_t i = 1; i < phases.size(); ++i) {
    ASSERT_NEAR(phases[i] - phases[i - 1], step, 2e-3 * step) << "after sorted phase " << i;
  }
  // Not in bin order: the permutation is pseudo-random.
  int increasingSteps = 0;
  for (int k = 2; k < kN / 2; ++k) increasingSteps += std::arg(spectrum[k]) > std::arg(spectrum[k - 1]);
  EXPECT_GT(increasingSteps, 1800);
  EXPECT_LT(increasingSteps, 2300);
}

TEST(BlaX, PeakRmsAndMean) {
  double sum = 0.0;
  double sumSquares = 0.0;
  double peak = 0.0;
  for (int n = 0; n < kN; ++n) {
    sum += BLA_x[n];
    sumSquares += static_cast<double>(BLA_x[n]) * BLA_x[n];
    peak = std::max(peak, std::fabs(static_cast<double>(BLA_x[n])));
  }
  EXPECT_NEAR(peak, 3.0e-5, 0.05e-5);
  EXPECT_NEAR(std::sqrt(sumSquares / kN), 7.94e-6, 0.01e-6);
  EXPECT_NEAR(sum / kN, 7.9e-7, 0.01e-7);
}

TEST(BlaX, RmsFollowsFromTheMagnitudesByParseval) {
  double spectralEnergy = designedMagnitude(0) * designedMagnitude(0);
  for (int k = 1; k < kN / 2; ++k) spectralEnergy += 2.0 * designedMagnitude(k) * designedMagnitude(k);
  double sumSquares = 0.0;
  for (int n = 0; n < kN; ++n) sumSquares += static_cast<double>(BLA_x[n]) * BLA_x[n];
  EXPECT_NEAR(sumSquares, spectralEnergy / kN, 1e-6 * spectralEnergy / kN);
}

}  // namespace
