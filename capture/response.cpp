/*
 * Turns filter taps and the analysis's findings into decibel values and curves over frequency.
 * measurementCurves transforms g1 and g2 with magnitudeDb, then drops points that are not finite
 * or lie outside the range to be drawn.
 */
#include "capture/response.h"

#include "spectral/fft_plan.h"

#include <cmath>
#include <complex>
#include <numbers>

namespace ombrel::capture {

// Works at any frequency, not just at a transform's bins. Taps 0.5, 0.5 at a quarter of the rate
// sum to a magnitude of 0.7071, or -3.01 dB.
double firGainDb(std::span<const float> taps, double hz, double rate) {
  std::complex<double> sum = 0.0;
  const double w = 2.0 * std::numbers::pi * hz / rate;
  for (std::size_t n = 0; n < taps.size(); ++n)
    sum += static_cast<double>(taps[n]) * std::polar(1.0, -w * static_cast<double>(n));
  return 20.0 * std::log10(std::abs(sum));
}

std::vector<double> magnitudeDb(std::span<const float> taps) {
  static const FftPlan plan(kSpectrumSize);
  std::vector<float> x(2 * kSpectrumSize, 0.0f), y(2 * kSpectrumSize);
  for (std::size_t n = 0; n < taps.size() && n < static_cast<std::size_t>(kSpectrumSize); ++n) x[2 * n] = taps[n];
  plan.forward(x.data(), y.data());
  std::vector<double> db(kSpectrumBins);
  // 10 log10 of the power equals 20 log10 of the magnitude without a square root. An empty bin
  // gives minus infinity, which binCurve leaves out.
  for (std::size_t k = 0; k < db.size(); ++k)
    db[k] =
        10.0 * std::log10(static_cast<double>(y[2 * k]) * y[2 * k] + static_cast<double>(y[2 * k + 1]) * y[2 * k + 1]);
  return db;
}

namespace {

void addPoint(Curve& c, double hz, double db) {
  c.hz.push_back(hz);
  c.db.push_back(db);
}

// The finite points of a per-bin curve between kLowHz and kHighHz.
Curve binCurve(std::span<const double> db, double rate) {
  Curve c;
  for (std::size_t k = 1; k < db.size(); ++k) {
    const double hz = static_cast<double>(k) * rate / kSpectrumSize;
    if (hz < kLowHz || hz > kHighHz || !std::isfinite(db[k])) continue;
    addPoint(c, hz, db[k]);
  }
  return c;
}

}  // namespace

MeasurementCurves measurementCurves(const Capture& capture, const AnalysisIntermediates& found, double rate) {
  const std::vector<double> g1 = magnitudeDb(capture.g1), g2 = magnitudeDb(capture.g2);
  std::vector<double> product(g1.size()), measured(found.responseDb.begin(), found.responseDb.end());
  // Adding decibels multiplies magnitudes: -6 dB and 2 dB give -4 dB.
  for (std::size_t k = 0; k < g1.size(); ++k) product[k] = g1[k] + g2[k];
  MeasurementCurves curves;
  curves.measured = binCurve(measured, rate);
  curves.g1 = binCurve(g1, rate);
  curves.g2 = binCurve(g2, rate);
  curves.product = binCurve(product, rate);
  for (int i = 0; i < kToneCount; ++i) {
    const double hz = ToneTest_FftBins[i] * rate / kSpectrumSize;
    if (std::isfinite(found.g1GainsDb[i])) addPoint(curves.toneGains, hz, found.g1GainsDb[i]);
    // A level of 0 becomes minus infinity and is skipped. Each curve skips its own points, so
    // equal indices in two curves need not mean the same tone.
    const double level = 20.0 * std::log10(found.toneLevels[i]);
    if (std::isfinite(level)) addPoint(curves.toneLevels, hz, level);
    if (i < kThirdToneCount) {
      const double third = 20.0 * std::log10(found.toneLevelsThird[i]);
      const double thirdHz = ToneTest_FftBinsThird[i] * rate / kSpectrumSize;
      if (std::isfinite(third) && thirdHz <= kHighHz) addPoint(curves.thirdLevels, thirdHz, third);
    }
  }
  return curves;
}

}  // namespace ombrel::capture
