// Speed of the 8192-point transforms and of the routines built on them.
// The routine figures include their twiddle-table builds and scratch
// allocations, as every call in the analysis pays them.

#include "spectral/fft.h"
#include "spectral/spectrum.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr int kN = 8192;

std::vector<float> noise(std::size_t count, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<float> v(count);
  for (float& f : v) f = static_cast<float>(static_cast<double>(gen()) / 4294967296.0 * 2.0 - 1.0);
  return v;
}

void BM_TwiddleTable8192(benchmark::State& state) {
  std::vector<float> w(static_cast<std::size_t>(ombrel::twiddleFloatCount(kN)));
  for (auto _ : state) {
    ombrel::buildTwiddleTable(kN, w.data());
    benchmark::DoNotOptimize(w.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TwiddleTable8192);

// The kernels destroy their input, so each iteration restores it first;
// the copy (64 KiB) is part of the figure, as it is small next to the
// transform.
template <bool Inverse>
void transform8192(benchmark::State& state) {
  const std::vector<float> input = noise(2 * kN, 1u);
  std::vector<float> w(static_cast<std::size_t>(ombrel::twiddleFloatCount(kN)));
  ombrel::buildTwiddleTable(kN, w.data());
  std::vector<float> x(2 * kN), y(2 * kN);
  const int nMin = ombrel::fftNMin(kN);
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), x.begin());
    if constexpr (Inverse) {
      ombrel::DSPF_sp_ifftSPxSP_natural(kN, x.data(), w.data(), y.data(), nMin, kN);
    } else {
      ombrel::DSPF_sp_fftSPxSP_natural(kN, x.data(), w.data(), y.data(), nMin, kN);
    }
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
}

void BM_Forward8192(benchmark::State& state) { transform8192<false>(state); }
void BM_Inverse8192(benchmark::State& state) { transform8192<true>(state); }
BENCHMARK(BM_Forward8192);
BENCHMARK(BM_Inverse8192);

void BM_GetSpectrumMagnitude(benchmark::State& state) {
  const std::vector<float> input = noise(kN, 2u);
  std::vector<float> output(kN / 2);
  for (auto _ : state) {
    ombrel::getSpectrum(input.data(), output.data(), 1);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GetSpectrumMagnitude);

void BM_Magnitude2MinPhase8192(benchmark::State& state) {
  std::vector<float> magnitudes = noise(kN, 3u);
  for (float& m : magnitudes) m = std::abs(m) + 0.01f;
  std::vector<float> output(kN);
  for (auto _ : state) {
    ombrel::Magnitude2MinPhase(kN, magnitudes.data(), output.data());
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Magnitude2MinPhase8192);

}  // namespace

BENCHMARK_MAIN();
