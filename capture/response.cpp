#include "capture/response.h"

#include "spectral/fft_plan.h"

#include <cmath>
#include <complex>
#include <numbers>

namespace ombrel::capture {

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
  for (std::size_t k = 0; k < db.size(); ++k)
    db[k] =
        10.0 * std::log10(static_cast<double>(y[2 * k]) * y[2 * k] + static_cast<double>(y[2 * k + 1]) * y[2 * k + 1]);
  return db;
}

}  // namespace ombrel::capture
