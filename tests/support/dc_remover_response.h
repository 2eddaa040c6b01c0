// The DC remover's frequency response, evaluated here on its own as the
// oracle for what the analysis measures through it: the biquad's
// coefficients restated from their bit patterns, and |H| at bin k of an
// 8192-point transform from the real and imaginary parts of the numerator
// and denominator polynomials in e^-jw, in double precision.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace ombrel::test {

inline double dcRemoverGain(double bin) {
  const double b0 = std::bit_cast<float>(std::uint32_t{0x3F7ED167});
  const double b1 = std::bit_cast<float>(std::uint32_t{0xBFFED163});
  const double a1 = std::bit_cast<float>(std::uint32_t{0xBFFED0B3});
  const double a2 = std::bit_cast<float>(std::uint32_t{0x3F7DA432});
  const double w = 2.0 * std::numbers::pi * bin / 8192.0;
  // b2 = b0.
  const double nRe = b0 + b1 * std::cos(w) + b0 * std::cos(2.0 * w);
  const double nIm = b1 * std::sin(w) + b0 * std::sin(2.0 * w);
  const double dRe = 1.0 + a1 * std::cos(w) + a2 * std::cos(2.0 * w);
  const double dIm = a1 * std::sin(w) + a2 * std::sin(2.0 * w);
  return std::sqrt((nRe * nRe + nIm * nIm) / (dRe * dRe + dIm * dIm));
}

// What the DC compensation divides by: the gain, floored at -40 dB.
inline double dcCompensationDivisor(double bin) { return std::max(dcRemoverGain(bin), 0.01); }

}  // namespace ombrel::test
