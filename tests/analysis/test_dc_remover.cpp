// The DC remover against the analytic response of its biquad, evaluated in
// double precision from the same float coefficients (restated in the test).
#include "analysis/dc_remover.h"
#include "support/dc_remover_response.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace {

using ombrel::removeDc;

using ombrel::test::dcRemoverGain;

// Steady-state amplitude of the filter's output for a sine at `bin`: run
// long enough for the transient (time constant about 220 samples) to die.
double measuredGain(int bin) {
  const int settle = 20 * 8192;
  const int measure = 8192;
  std::vector<float> signal(settle + measure);
  for (std::size_t n = 0; n < signal.size(); ++n) {
    signal[n] = static_cast<float>(std::sin(2.0 * M_PI * bin * static_cast<double>(n % 8192) / 8192.0));
  }
  float state[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  removeDc(signal.data(), static_cast<int>(signal.size()), state);
  // Amplitude from the correlation with sine and cosine over whole cycles.
  double s = 0.0;
  double c = 0.0;
  for (int n = 0; n < measure; ++n) {
    const double phase = 2.0 * M_PI * bin * n / 8192.0;
    s += signal[settle + n] * std::sin(phase);
    c += signal[settle + n] * std::cos(phase);
  }
  return 2.0 * std::hypot(s, c) / measure;
}

TEST(DcRemover, CoefficientsComeFromTheirBitPatterns) {
  EXPECT_FLOAT_EQ(ombrel::kDcB0, 0.99538273f);
  EXPECT_FLOAT_EQ(ombrel::kDcB1, -1.99076498f);
  EXPECT_FLOAT_EQ(ombrel::kDcA1, -1.99074399f);
  EXPECT_FLOAT_EQ(ombrel::kDcA2, 0.99078667f);
  EXPECT_EQ(ombrel::kDcB2, ombrel::kDcB0);
}

// The analysis's own evaluation of the response and of the compensation's
// divisor, which the measurement is divided by.
TEST(DcRemover, AnalyticGainAndDivisorMatchAnIndependentEvaluation) {
  for (const double bin : {0.0, 1.0, 1.5, 2.0, 10.0, 100.0, 4095.0, 4096.0}) {
    const double gain = dcRemoverGain(bin);
    EXPECT_NEAR(ombrel::dcRemoverGain(bin), gain, 1e-9 * gain) << bin;
    EXPECT_NEAR(ombrel::dcCompensationDivisor(bin), ombrel::test::dcCompensationDivisor(bin), 1e-9 * gain) << bin;
  }
}

TEST(DcRemover, GainMatchesTheBiquadResponse) {
  struct Row {
    const char* name;
    int bin;
    double relativeTolerance;  // against the analytic response
    double approximateGain;    // the design's rounded figure
    double approximateTolerance;
  };
  // Near DC the single-precision recursion's rounding, amplified by poles
  // close to z = 1, moves the realised gain by a fraction of a percent.
  const Row rows[] = {{"bin 1, 5.9 Hz", 1, 0.01, 0.0025, 0.0005},
                      {"bin 10, 58.6 Hz", 10, 1e-4, 0.80, 0.01},
                      {"bin 20, 117 Hz", 20, 1e-4, 0.98, 0.01},
                      {"bin 1000", 1000, 1e-4, 1.0, 1e-4}};
  for (const Row& row : rows) {
    const double measured = measuredGain(row.bin);
    EXPECT_NEAR(measured, dcRemoverGain(row.bin), row.relativeTolerance * dcRemoverGain(row.bin)) << row.name;
    EXPECT_NEAR(measured, row.approximateGain, row.approximateTolerance) << row.name;
  }
}

TEST(DcRemover, ConstantInputSettlesAtTheDcGainOfTheCoefficients) {
  // The float coefficients put the zeros just off DC: the DC gain is
  // (b0+b1+b2)/(1+a1+a2), about 0.0112, not 0.
  const double b = double(ombrel::kDcB0) + double(ombrel::kDcB1) + double(ombrel::kDcB2);
  const double a = 1.0 + double(ombrel::kDcA1) + double(ombrel::kDcA2);
  std::vector<float> ones(100000, 1.0f);
  float state[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  removeDc(ones.data(), static_cast<int>(ones.size()), state);
  EXPECT_NEAR(b / a, 0.0112, 0.0001);
  EXPECT_NEAR(ones.back(), b / a, 0.002 * (b / a));
  EXPECT_NEAR(ones.back(), ones[ones.size() - 1000], 1e-6);
}

TEST(DcRemover, FirstSamplesFollowTheDifferenceEquation) {
  // From zero state an impulse gives y0 = b0, y1 = b1 - a1 y0, ...
  std::vector<float> x = {1.0f, 0.0f, 0.0f, 0.0f};
  float state[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  removeDc(x.data(), 4, state);
  std::vector<double> expected(4);
  const double in[4] = {1.0, 0.0, 0.0, 0.0};
  for (int n = 0; n < 4; ++n) {
    const double x1 = n >= 1 ? in[n - 1] : 0.0;
    const double x2 = n >= 2 ? in[n - 2] : 0.0;
    const double y1 = n >= 1 ? expected[n - 1] : 0.0;
    const double y2 = n >= 2 ? expected[n - 2] : 0.0;
    expected[n] =
        ombrel::kDcB0 * in[n] + ombrel::kDcB1 * x1 + ombrel::kDcB2 * x2 - ombrel::kDcA1 * y1 - ombrel::kDcA2 * y2;
  }
  for (int n = 0; n < 4; ++n) EXPECT_NEAR(x[n], expected[n], 1e-6) << "sample " << n;
  EXPECT_EQ(state[0], 0.0f);  // x[n-1]
  EXPECT_EQ(state[1], 0.0f);  // x[n-2]
  EXPECT_EQ(state[2], x[3]);  // y[n-1]
  EXPECT_EQ(state[3], x[2]);  // y[n-2]
}

TEST(DcRemover, SplitBlocksRunAsOneSignal) {
  std::vector<float> whole(5000);
  for (std::size_t n = 0; n < whole.size(); ++n) whole[n] = std::sin(0.01f * static_cast<float>(n)) + 0.25f;
  std::vector<float> split = whole;
  float wholeState[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  removeDc(whole.data(), 5000, wholeState);
  float splitState[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  removeDc(split.data(), 1234, splitState);
  removeDc(split.data() + 1234, 0, splitState);
  removeDc(split.data() + 1234, 5000 - 1234, splitState);
  EXPECT_EQ(split, whole);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(splitState[i], wholeState[i]);
}

}  // namespace
