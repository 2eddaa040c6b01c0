// The DC remover's frequency response, evaluated analytically in double
// precision from its single-precision coefficients: the oracle for what the
// analysis measures through it.
#pragma once

#include "analysis/dc_remover.h"

#include <cmath>
#include <complex>
#include <numbers>

namespace ombrel::test {

// |H(e^jw)| at bin `bin` of an 8192-point transform.
inline double dcRemoverGain(double bin) {
  const double w = 2.0 * std::numbers::pi * bin / 8192.0;
  const std::complex<double> z1 = std::polar(1.0, -w);
  const std::complex<double> z2 = z1 * z1;
  const std::complex<double> numerator =
      double(ombrel::kDcB0) + double(ombrel::kDcB1) * z1 + double(ombrel::kDcB2) * z2;
  const std::complex<double> denominator = 1.0 + double(ombrel::kDcA1) * z1 + double(ombrel::kDcA2) * z2;
  return std::abs(numerator / denominator);
}

}  // namespace ombrel::test
