// The oracle of the spectral tests: a direct DFT in double precision with
// exact π, independent of the FFT kernels and their twiddle tables.
#pragma once

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace ombrel::test {

using ComplexD = std::complex<double>;

// sign -1: forward, unscaled; sign +1: inverse, divided by N.
inline std::vector<ComplexD> directDft(const std::vector<ComplexD>& x, int sign) {
  const int N = static_cast<int>(x.size());
  std::vector<ComplexD> roots(N);
  for (int m = 0; m < N; ++m) {
    const double angle = sign * 2.0 * std::numbers::pi * m / N;
    roots[m] = {std::cos(angle), std::sin(angle)};
  }
  std::vector<ComplexD> out(N);
  for (int k = 0; k < N; ++k) {
    ComplexD sum = 0.0;
    for (int n = 0; n < N; ++n) sum += x[n] * roots[(static_cast<long long>(n) * k) % N];
    out[k] = sign > 0 ? sum / static_cast<double>(N) : sum;
  }
  return out;
}

// The same for N points stored interleaved (re, im) in single precision.
inline std::vector<ComplexD> directDft(const std::vector<float>& interleaved, int N, int sign) {
  std::vector<ComplexD> x(N);
  for (int n = 0; n < N; ++n) x[n] = {interleaved[2 * n], interleaved[2 * n + 1]};
  return directDft(x, sign);
}

}  // namespace ombrel::test
