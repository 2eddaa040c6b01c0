// The capture's filter responses: the FFT magnitudes against a direct DFT,
// and the curves a picture of a measurement draws.
#include "capture/response.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using namespace ombrel::capture;

// A linear congruential generator: unsigned arithmetic wraps modulo 2^32, so a seed gives the same
// taps on each run. The shift leaves the upper 24 bits, which a float holds exactly; dividing by
// 2^24 and subtracting 0.5 puts the values in [-0.5, 0.5).
std::vector<float> noise(std::size_t n, std::uint32_t seed) {
  std::vector<float> x(n);
  for (float& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
  }
  return x;
}

TEST(Response, MagnitudesAgreeWithTheDirectTransform) {
  const struct {
    const char* name;
    std::vector<float> taps;
  } cases[] = {
      {"a gain of 2", {2.0f}},
      {"a two-tap average", {0.5f, 0.5f}},
      {"1024 taps of noise", noise(1024, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> db = magnitudeDb(c.taps);
    ASSERT_EQ(db.size(), static_cast<std::size_t>(ombrel::kSpectrumBins));
    // From just above DC to near Nyquist, where the two-tap average has its null: there the gain
    // is tiny and an error in decibels shows most.
    for (int k : {1, 17, 400, 2048, 4095}) {
      const double hz = k * 48000.0 / ombrel::kSpectrumSize;
      EXPECT_NEAR(db[static_cast<std::size_t>(k)], firGainDb(c.taps, hz, 48000.0), 2e-3) << k;
    }
  }
  EXPECT_NEAR(firGainDb(std::vector<float>{2.0f}, 1000.0, 48000.0), 20.0 * std::log10(2.0), 1e-12);
}

TEST(Response, CurvesOfAMeasurement) {
  Capture capture;
  capture.g1 = {2.0f};
  capture.g2 = {0.5f, 0.5f};
  ombrel::AnalysisIntermediates found;
  found.responseDb.fill(-3.0f);
  found.responseDb[100] = NAN;  // left out
  found.toneLevels.fill(0.5f);
  found.toneLevels[0] = 0.0f;  // -inf dB: left out
  found.toneLevelsThird.fill(0.25f);
  found.g1GainsDb.fill(6.0f);
  for (const double rate : {48000.0, 96000.0}) {
    SCOPED_TRACE(rate);
    const MeasurementCurves curves = measurementCurves(capture, found, rate);
    for (const Curve* c : {&curves.measured, &curves.g1, &curves.g2, &curves.product}) {
      ASSERT_FALSE(c->hz.empty());
      EXPECT_GE(c->hz.front(), kLowHz);
      EXPECT_LE(c->hz.back(), kHighHz);
    }
    const std::size_t bins = curves.g1.hz.size();
    // Bin 100 lies at about 586 Hz at 48 kHz and 1172 Hz at 96 kHz. Its NaN costs the measured
    // curve a point only if that frequency is in the drawn range; g1 has finite taps and keeps the
    // point.
    EXPECT_EQ(curves.measured.hz.size() + (100 * rate / 8192 >= kLowHz ? 1 : 0), bins);
    ASSERT_EQ(curves.product.hz.size(), bins);
    for (std::size_t i = 0; i < bins; i += 97) {
      EXPECT_NEAR(curves.g1.db[i], 20.0 * std::log10(2.0), 1e-4);
      EXPECT_NEAR(curves.product.db[i], curves.g1.db[i] + curves.g2.db[i], 1e-9);
      EXPECT_NEAR(curves.g2.db[i], firGainDb(capture.g2, curves.g2.hz[i], rate), 2e-3);
    }
    EXPECT_EQ(curves.toneGains.hz.size(), static_cast<std::size_t>(ombrel::kToneCount));
    // Tone 0 drops out, so the first point left is tone 1 at 0.5, or -6.02 dB.
    EXPECT_EQ(curves.toneLevels.hz.size(), static_cast<std::size_t>(ombrel::kToneCount - 1));
    EXPECT_NEAR(curves.toneLevels.db.front(), 20.0 * std::log10(0.5), 1e-6);
    for (double hz : curves.thirdLevels.hz) EXPECT_LE(hz, kHighHz);
  }
}

}  // namespace
