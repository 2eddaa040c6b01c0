// The FFT overlap-save filter against a direct convolution.
#include "spectral/fir_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using ombrel::FirFilter;

std::vector<float> noise(std::size_t n, std::uint32_t seed) {
  std::vector<float> x(n);
  for (float& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(seed >> 8) / 16777216.0f * 2.0f - 1.0f;
  }
  return x;
}

// y[n] = sum over k of h[k] x[n - k], silence before the first sample.
std::vector<double> directConvolution(const std::vector<float>& h, const std::vector<float>& x) {
  std::vector<double> y(x.size(), 0.0);
  for (std::size_t n = 0; n < x.size(); ++n)
    for (std::size_t k = 0; k < h.size() && k <= n; ++k) y[n] += static_cast<double>(h[k]) * x[n - k];
  return y;
}

TEST(FirFilter, MatchesDirectConvolutionForAnyBlockLengths) {
  struct Case {
    std::size_t taps;
    std::vector<std::size_t> blocks;  // lengths of successive calls, repeated to cover the input
  };
  const std::vector<Case> cases = {
      {1024, {10240}},                         // the analysis block, several transform chunks per call
      {1024, {1, 7, 1023, 1024, 1025, 3000}},  // calls shorter and longer than one chunk
      {1, {100, 1}},
      {5, {3, 300}},
      {300, {513}},  // not a power of two
  };
  const std::vector<float> x = noise(12000, 7);
  for (const Case& c : cases) {
    const std::vector<float> h = noise(c.taps, static_cast<std::uint32_t>(c.taps));
    const std::vector<double> expected = directConvolution(h, x);
    FirFilter filter(h);
    std::vector<float> y(x.size());
    for (std::size_t done = 0, i = 0; done < x.size(); ++i) {
      const std::size_t n = std::min(c.blocks[i % c.blocks.size()], x.size() - done);
      filter.process(x.data() + done, y.data() + done, n);
      done += n;
    }
    double energy = 0.0;
    for (double v : expected) energy += v * v;
    const double rms = std::sqrt(energy / static_cast<double>(expected.size()));
    double worst = 0.0;
    for (std::size_t n = 0; n < x.size(); ++n) worst = std::max(worst, std::fabs(y[n] - expected[n]));
    EXPECT_LT(worst, 1e-5 * rms * std::sqrt(static_cast<double>(c.taps)) + 1e-6) << c.taps << " taps";

    // After reset the filter starts from silence again.
    filter.reset();
    std::vector<float> again(256);
    filter.process(x.data(), again.data(), again.size());
    for (std::size_t n = 0; n < again.size(); ++n) ASSERT_NEAR(again[n], expected[n], 1e-4 * rms + 1e-6);
  }
}

}  // namespace
