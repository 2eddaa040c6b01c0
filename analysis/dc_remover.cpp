/*
 * Filters model output in place with a recursion whose state the caller keeps between calls, and
 * works out that same filter's gain so that a measurement can be divided by it. Both use the kDc
 * coefficients, so the divisor follows any change to the filter.
 */
#include "analysis/dc_remover.h"

#include "spectral/fma_clones.h"
#include "spectral/spectrum.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace ombrel {

OMBREL_FMA_CLONES void removeDc(float* samples, int count, float* state) {
  float x1 = state[0];
  float x2 = state[1];
  float y1 = state[2];
  float y2 = state[3];
  for (int n = 0; n < count; ++n) {
    const float x = samples[n];
    // The nesting fixes the rounding: x1 * kDcB1 is rounded on its own while the other two
    // products are fused, so regrouping the terms changes the output bits.
    const float forward = std::fma(x2, kDcB2, std::fma(x, kDcB0, x1 * kDcB1));
    const float feedback = std::fma(y1, kDcA1, y2 * kDcA2);
    const float y = forward - feedback;
    samples[n] = y;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
  }
  state[0] = x1;
  state[1] = x2;
  state[2] = y1;
  state[3] = y2;
}

void removeOffset(float* samples, int count, float offset) {
  if (offset == 0.0f) return;
  for (int n = 0; n < count; ++n) samples[n] -= offset;
}

double dcRemoverGain(double bin) {
  const double w = 2.0 * std::numbers::pi * bin / kSpectrumSize;
  const std::complex<double> z1 = std::polar(1.0, -w);
  const std::complex<double> z2 = z1 * z1;
  const std::complex<double> numerator = double(kDcB0) + double(kDcB1) * z1 + double(kDcB2) * z2;
  const std::complex<double> denominator = 1.0 + double(kDcA1) * z1 + double(kDcA2) * z2;
  return std::abs(numerator / denominator);
}

double dcCompensationDivisor(double bin) { return std::max(dcRemoverGain(bin), kDcCompensationFloor); }

}  // namespace ombrel
