#include "spectral/scratch.h"
#include "spectral/spectrum.h"
#include "support/dft_oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace spectrum_tests {

using ombrel::getSpectrum;
using ombrel::hilbert2;
using ombrel::Magnitude2MinPhase;
using ombrel::scratchAllocationCount;
using ombrel::ScratchLimitGuard;

using ombrel::test::ComplexD;

constexpr double kEps = std::numeric_limits<float>::epsilon();
constexpr float kGuard = -12345.678f;
constexpr float kSentinel = 777.25f;
constexpr int kGuardFloats = 16;
constexpr int kSpectrumSize = 8192;
constexpr int kBins = 4096;

// A float array with guard values on both sides to catch overruns.
class GuardedArray {
public:
  explicit GuardedArray(std::size_t count, float fill = 0.0f) : data_(count + 2 * kGuardFloats, kGuard), count_(count) {
    std::fill(get(), get() + count_, fill);
  }
  float* get() { return data_.data() + kGuardFloats; }
  float& operator[](std::size_t i) { return get()[i]; }
  bool guardsIntact() const {
    for (int g = 0; g < kGuardFloats; ++g) {
      if (data_[g] != kGuard || data_[kGuardFloats + count_ + g] != kGuard) return false;
    }
    return true;
  }
  bool allEqual(float v) {
    return std::all_of(get(), get() + count_, [v](float f) { return f == v; });
  }

private:
  std::vector<float> data_;
  std::size_t count_;
};

using ombrel::test::directDft;

std::vector<float> randomValues(std::size_t count, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<float> v(count);
  for (float& f : v) f = static_cast<float>(static_cast<double>(gen()) / 4294967296.0 * 2.0 - 1.0);
  return v;
}

// Magnitude spectrum (double DFT, rounded to float) of a real sequence.
// |DFT| of a sequence, its direct sum over the samples that are not zero
// (a decaying a^n is zero in double precision after about a thousand).
std::vector<float> magnitudesOf(const std::vector<double>& sequence) {
  const std::size_t N = sequence.size();
  std::vector<ComplexD> roots(N);
  for (std::size_t m = 0; m < N; ++m) roots[m] = std::polar(1.0, -2.0 * std::numbers::pi * m / N);
  std::vector<std::size_t> nonZero;
  for (std::size_t n = 0; n < N; ++n)
    if (sequence[n] != 0.0) nonZero.push_back(n);
  std::vector<float> m(N);
  for (std::size_t k = 0; k < N; ++k) {
    ComplexD sum = 0.0;
    for (const std::size_t n : nonZero) sum += sequence[n] * roots[(n * k) % N];
    m[k] = static_cast<float>(std::abs(sum));
  }
  return m;
}

// ---------------------------------------------------------------------------
// getSpectrum

TEST(GetSpectrum, ImpulseGivesOneAtEveryBinWithBothOptions) {
  std::vector<float> impulse(kSpectrumSize, 0.0f);
  impulse[0] = 1.0f;
  for (int magnitude : {0, 1}) {
    GuardedArray out(kBins, kSentinel);
    getSpectrum(impulse.data(), out.get(), magnitude);
    EXPECT_TRUE(out.guardsIntact()) << "magnitude=" << magnitude;
    // Exact: the transform of an impulse only ever adds zeros and multiplies by (1, 0).
    EXPECT_TRUE(out.allEqual(1.0f)) << "magnitude=" << magnitude;
  }
}

TEST(GetSpectrum, WholeCycleSineGivesHalfNTimesAmplitudeAtItsBin) {
  struct Case {
    const char* name;
    int bin;
    double amplitude;
  };
  const Case cases[] = {{"bin100", 100, 1.0}, {"lowest", 1, 0.25}, {"highest", 4095, 0.5}, {"mid", 2048, 3.0}};
  for (const Case& c : cases) {
    std::vector<float> sine(kSpectrumSize);
    double l1 = 0.0;
    for (int n = 0; n < kSpectrumSize; ++n) {
      const double phase =
          2.0 * std::numbers::pi * ((static_cast<long long>(c.bin) * n) % kSpectrumSize) / kSpectrumSize;
      sine[n] = static_cast<float>(c.amplitude * std::sin(phase));
      l1 += std::abs(sine[n]);
    }
    GuardedArray magnitudes(kBins, kSentinel);
    GuardedArray powers(kBins, kSentinel);
    getSpectrum(sine.data(), magnitudes.get(), 1);
    getSpectrum(sine.data(), powers.get(), 0);
    ASSERT_TRUE(magnitudes.guardsIntact()) << c.name;
    ASSERT_TRUE(powers.guardsIntact()) << c.name;

    // Per-bin bound of the transform (2·eps·log2(N)·Σ|x|) plus the input's
    // own rounding to float (N·eps/2·A spread over the bins at worst).
    const double binError = 2.0 * kEps * 13.0 * l1 + kSpectrumSize * kEps / 2.0 * c.amplitude;
    const double peak = 4096.0 * c.amplitude;
    for (int k = 0; k < kBins; ++k) {
      if (k == c.bin) {
        EXPECT_NEAR(magnitudes[k], peak, binError) << c.name;
        // Power error ≈ 2·peak·binError, plus the float rounding of the square.
        EXPECT_NEAR(powers[k], peak * peak, 2.0 * peak * binError + peak * peak * kEps) << c.name;
      } else {
        EXPECT_NEAR(magnitudes[k], 0.0, binError) << c.name << " k=" << k;
        EXPECT_NEAR(powers[k], 0.0, binError * binError) << c.name << " k=" << k;
      }
    }
  }
}

TEST(GetSpectrum, MatchesDirectDftOfRandomSignal) {
  const std::vector<float> input = randomValues(kSpectrumSize, 42u);
  std::vector<ComplexD> x(input.begin(), input.end());
  const std::vector<ComplexD> reference = directDft(x, -1);
  double l1 = 0.0;
  for (float v : input) l1 += std::abs(v);

  GuardedArray magnitudes(kBins, kSentinel);
  GuardedArray powers(kBins, kSentinel);
  const std::vector<float> inputCopy = input;
  getSpectrum(input.data(), magnitudes.get(), 1);
  getSpectrum(input.data(), powers.get(), 0);
  EXPECT_EQ(input, inputCopy) << "input is read only";
  ASSERT_TRUE(magnitudes.guardsIntact());
  ASSERT_TRUE(powers.guardsIntact());

  const double binError = 2.0 * kEps * 13.0 * l1;
  for (int k = 0; k < kBins; ++k) {
    const double m = std::abs(reference[k]);
    EXPECT_NEAR(magnitudes[k], m, binError + m * kEps) << "k=" << k;
    EXPECT_NEAR(powers[k], m * m, 2.0 * m * binError + binError * binError + m * m * 2.0 * kEps) << "k=" << k;
  }
}

TEST(GetSpectrum, FailedAllocationLeavesOutputUntouched) {
  std::vector<float> impulse(kSpectrumSize, 0.0f);
  impulse[0] = 1.0f;
  // Three scratch arrays: twiddle table, complex input, complex output.
  for (long failing = 0; failing < 3; ++failing) {
    GuardedArray out(kBins, kSentinel);
    const long before = scratchAllocationCount();
    {
      ScratchLimitGuard limit(failing);
      EXPECT_FALSE(getSpectrum(impulse.data(), out.get(), 1));
    }
    EXPECT_EQ(scratchAllocationCount() - before, failing + 1) << "stops at the refused array";
    EXPECT_TRUE(out.allEqual(kSentinel)) << "allocation " << failing << " refused";
    EXPECT_TRUE(out.guardsIntact());
  }
  GuardedArray out(kBins, kSentinel);
  const long before = scratchAllocationCount();
  {
    ScratchLimitGuard limit(3);
    EXPECT_TRUE(getSpectrum(impulse.data(), out.get(), 1));
  }
  EXPECT_EQ(scratchAllocationCount() - before, 3);
  EXPECT_TRUE(out.allEqual(1.0f));
}

// ---------------------------------------------------------------------------
// hilbert2

TEST(Hilbert2, CosineGivesCosinePlusJSine) {
  struct Case {
    const char* name;
    int N;
    int k0;
  };
  const Case cases[] = {{"n4", 4, 1},
                        {"n8_low", 8, 1},
                        {"n8_high", 8, 3},
                        {"n4096", 4096, 17},
                        {"n8192_low", 8192, 1},
                        {"n8192_bin100", 8192, 100},
                        {"n8192_top", 8192, 4095}};
  for (const Case& c : cases) {
    const int N = c.N;
    GuardedArray input(2 * static_cast<std::size_t>(N));
    for (int n = 0; n < N; ++n) {
      const double phase = 2.0 * std::numbers::pi * ((static_cast<long long>(c.k0) * n) % N) / N;
      input[2 * n] = static_cast<float>(std::cos(phase));
    }
    GuardedArray output(2 * static_cast<std::size_t>(N), kSentinel);
    hilbert2(N, input.get(), output.get());
    ASSERT_TRUE(input.guardsIntact()) << c.name;
    ASSERT_TRUE(output.guardsIntact()) << c.name;

    // Forward and inverse, each within 2·eps·log2(N) of the unit-size
    // signal, plus the input's rounding: 8·eps·log2(N) absolute per sample.
    const double tolerance = 8.0 * kEps * std::log2(N);
    for (int n = 0; n < N; ++n) {
      const double phase = 2.0 * std::numbers::pi * ((static_cast<long long>(c.k0) * n) % N) / N;
      EXPECT_NEAR(output[2 * n], std::cos(phase), tolerance) << c.name << " n=" << n;
      EXPECT_NEAR(output[2 * n + 1], std::sin(phase), tolerance) << c.name << " n=" << n;
    }
  }
}

TEST(Hilbert2, MatchesOneSidedSpectrumOracle) {
  // The analytic signal computed directly: DFT, positive frequencies doubled,
  // negative ones cleared, DC and Nyquist kept, inverse DFT; complex input so
  // that the imaginary parts take part too. Up to 4096 points: the oracle's
  // cost grows with N squared, and at 8192 the transforms are checked
  // against the direct DFT by the kernel tests, and hilbert2 against the
  // analytic signals of tones (above).
  for (int N = 4; N <= 4096; N *= 2) {
    const std::vector<float> values = randomValues(2 * static_cast<std::size_t>(N), 7u + static_cast<std::uint32_t>(N));
    std::vector<ComplexD> x(N);
    for (int n = 0; n < N; ++n) x[n] = {values[2 * n], values[2 * n + 1]};
    std::vector<ComplexD> spectrum = directDft(x, -1);
    for (int k = 1; k < N / 2; ++k) spectrum[k] *= 2.0;
    for (int k = N / 2 + 1; k < N; ++k) spectrum[k] = 0.0;
    const std::vector<ComplexD> reference = directDft(spectrum, +1);

    GuardedArray input(2 * static_cast<std::size_t>(N));
    std::copy(values.begin(), values.end(), input.get());
    GuardedArray output(2 * static_cast<std::size_t>(N), kSentinel);
    hilbert2(N, input.get(), output.get());
    ASSERT_TRUE(input.guardsIntact()) << "N=" << N;
    ASSERT_TRUE(output.guardsIntact()) << "N=" << N;

    // Norm-wise: two transforms, 2·eps·log2(N) each.
    double errSq = 0.0, refSq = 0.0;
    for (int n = 0; n < N; ++n) {
      errSq += std::norm(ComplexD(output[2 * n], output[2 * n + 1]) - reference[n]);
      refSq += std::norm(reference[n]);
    }
    EXPECT_LE(std::sqrt(errSq / refSq), 4.0 * kEps * std::log2(N)) << "N=" << N;
  }
}

TEST(Hilbert2, FailedAllocationLeavesOutputUntouched) {
  const int N = 64;
  // Two scratch arrays: twiddle table, spectrum.
  for (long failing = 0; failing < 2; ++failing) {
    GuardedArray input(2 * N, 1.0f);
    GuardedArray output(2 * N, kSentinel);
    const long before = scratchAllocationCount();
    {
      ScratchLimitGuard limit(failing);
      EXPECT_FALSE(hilbert2(N, input.get(), output.get()));
    }
    EXPECT_EQ(scratchAllocationCount() - before, failing + 1);
    EXPECT_TRUE(output.allEqual(kSentinel)) << "allocation " << failing << " refused";
    EXPECT_TRUE(output.guardsIntact());
  }
}

TEST(Hilbert2, SizesWithoutATransformLeaveOutputUntouched) {
  for (int N : {-8, 0, 1, 2, 3}) {
    GuardedArray input(8, 1.0f);
    GuardedArray output(8, kSentinel);
    EXPECT_FALSE(hilbert2(N, input.get(), output.get())) << "N=" << N;
    EXPECT_TRUE(output.allEqual(kSentinel)) << "N=" << N;
    EXPECT_TRUE(output.guardsIntact()) << "N=" << N;
    EXPECT_TRUE(input.guardsIntact()) << "N=" << N;
  }
}

// ---------------------------------------------------------------------------
// Magnitude2MinPhase

TEST(Magnitude2MinPhase, FlatMagnitudeGivesAnImpulseOfThatGain) {
  struct Case {
    const char* name;
    int N;
    float gain;
  };
  const Case cases[] = {{"unit_8192", 8192, 1.0f},
                        {"half_8192", 8192, 0.5f},
                        {"gain3_16", 16, 3.0f},
                        {"unit_4", 4, 1.0f},
                        {"tiny_1024", 1024, 1e-6f}};
  for (const Case& c : cases) {
    const std::vector<float> magnitudes(static_cast<std::size_t>(c.N), c.gain);
    GuardedArray output(static_cast<std::size_t>(c.N), kSentinel);
    Magnitude2MinPhase(c.N, magnitudes.data(), output.get());
    ASSERT_TRUE(output.guardsIntact()) << c.name;
    // A constant log-magnitude has no Hilbert part, so the phase is zero up
    // to rounding; the inverse transform then adds log2(N) levels of eps.
    const double tolerance = 4.0 * kEps * std::log2(c.N) * c.gain;
    EXPECT_NEAR(output[0], c.gain, tolerance) << c.name;
    for (int n = 1; n < c.N; ++n) EXPECT_NEAR(output[n], 0.0, tolerance) << c.name << " n=" << n;
  }
}

TEST(Magnitude2MinPhase, MinimumPhaseSequencesComeBack) {
  struct Case {
    const char* name;
    int N;
    std::vector<double> sequence;  // the rest of the period is zero
  };
  auto exponential = [](double a, int length) {
    std::vector<double> s(static_cast<std::size_t>(length));
    for (int n = 0; n < length; ++n) s[n] = std::pow(a, n);
    return s;
  };
  // Decaying exponentials a^n (minimum phase for |a| < 1) and a two-tap
  // filter with its zero inside the unit circle. The sizes keep the
  // wrap-around of the period (a^N, and the aliased cepstrum) far below
  // rounding.
  const Case cases[] = {{"half_8192", 8192, exponential(0.5, 8192)},
                        {"half_64", 64, exponential(0.5, 64)},
                        {"alternating_1024", 1024, exponential(-0.8, 1024)},
                        {"two_taps_512", 512, {1.0, 0.5}}};
  for (const Case& c : cases) {
    std::vector<double> full(c.sequence);
    full.resize(static_cast<std::size_t>(c.N), 0.0);
    const std::vector<float> magnitudes = magnitudesOf(full);
    GuardedArray output(static_cast<std::size_t>(c.N), kSentinel);
    Magnitude2MinPhase(c.N, magnitudes.data(), output.get());
    ASSERT_TRUE(output.guardsIntact()) << c.name;
    // Three transforms of 2·eps·log2(N) each, and the log's rounding carried
    // through the Hilbert transform, for values of at most 1.
    const double tolerance = 8.0 * kEps * std::log2(c.N);
    for (int n = 0; n < c.N; ++n) EXPECT_NEAR(output[n], full[n], tolerance) << c.name << " n=" << n;
  }
}

TEST(Magnitude2MinPhase, MaximumPhaseSequenceTurnsIntoItsMinimumPhaseCounterpart) {
  // [0.5, 1] has its zero outside the unit circle; [1, 0.5] has the same
  // magnitude and its zero inside.
  const int N = 256;
  std::vector<double> maximumPhase(N, 0.0);
  maximumPhase[0] = 0.5;
  maximumPhase[1] = 1.0;
  const std::vector<float> magnitudes = magnitudesOf(maximumPhase);
  GuardedArray output(N, kSentinel);
  Magnitude2MinPhase(N, magnitudes.data(), output.get());
  ASSERT_TRUE(output.guardsIntact());
  const double tolerance = 8.0 * kEps * std::log2(N);  // as for the sequences above
  EXPECT_NEAR(output[0], 1.0, tolerance);
  EXPECT_NEAR(output[1], 0.5, tolerance);
  for (int n = 2; n < N; ++n) EXPECT_NEAR(output[n], 0.0, tolerance) << "n=" << n;
}

TEST(Magnitude2MinPhase, ZeroMagnitudesGiveFiniteOutput) {
  struct Case {
    const char* name;
    int N;
    int firstZero;  // magnitudes[k] = 0 for firstZero <= k <= N - firstZero
  };
  const Case cases[] = {{"brickwall_8192", 8192, 2048}, {"nyquist_only_64", 64, 32}, {"all_zero_16", 16, 0}};
  for (const Case& c : cases) {
    std::vector<float> magnitudes(static_cast<std::size_t>(c.N), 1.0f);
    for (int k = c.firstZero; k <= c.N - c.firstZero && k < c.N; ++k) magnitudes[k] = 0.0f;
    GuardedArray output(static_cast<std::size_t>(c.N), kSentinel);
    Magnitude2MinPhase(c.N, magnitudes.data(), output.get());
    ASSERT_TRUE(output.guardsIntact()) << c.name;

    // Parseval: the output is the real part of a sequence whose energy is
    // (1/N)·Σ m², so its own energy cannot exceed that (up to rounding).
    double energy = 0.0, bound = 0.0;
    for (int n = 0; n < c.N; ++n) {
      ASSERT_TRUE(std::isfinite(output[n])) << c.name << " n=" << n;
      energy += static_cast<double>(output[n]) * output[n];
      bound += static_cast<double>(magnitudes[n]) * magnitudes[n];
    }
    EXPECT_LE(energy, bound / c.N * (1.0 + 1e-4) + 1e-12) << c.name;
    if (c.firstZero == 0) {
      EXPECT_TRUE(output.allEqual(0.0f)) << c.name;
    }
  }
}

TEST(Magnitude2MinPhase, FailedAllocationLeavesOutputUntouched) {
  const int N = 64;
  const std::vector<float> magnitudes(N, 2.0f);
  // Its own four arrays (log, A, B, twiddle table), then the two that the
  // Hilbert transform takes: a refusal at any of the six stops the routine.
  for (long failing = 0; failing < 6; ++failing) {
    GuardedArray output(N, kSentinel);
    const long before = scratchAllocationCount();
    {
      ScratchLimitGuard limit(failing);
      EXPECT_FALSE(Magnitude2MinPhase(N, magnitudes.data(), output.get()));
    }
    EXPECT_EQ(scratchAllocationCount() - before, failing + 1);
    EXPECT_TRUE(output.allEqual(kSentinel)) << "allocation " << failing << " refused";
    EXPECT_TRUE(output.guardsIntact());
  }
  GuardedArray output(N, kSentinel);
  const long before = scratchAllocationCount();
  {
    ScratchLimitGuard limit(6);
    EXPECT_TRUE(Magnitude2MinPhase(N, magnitudes.data(), output.get()));
  }
  EXPECT_EQ(scratchAllocationCount() - before, 6);
  EXPECT_NEAR(output[0], 2.0, 4.0 * kEps * std::log2(N) * 2.0);
}

TEST(Magnitude2MinPhase, SizesWithoutATransformLeaveOutputUntouched) {
  const std::vector<float> magnitudes(8, 1.0f);
  for (int N : {-8, 0, 1, 2, 3}) {
    GuardedArray output(8, kSentinel);
    EXPECT_FALSE(Magnitude2MinPhase(N, magnitudes.data(), output.get())) << "N=" << N;
    EXPECT_TRUE(output.allEqual(kSentinel)) << "N=" << N;
    EXPECT_TRUE(output.guardsIntact()) << "N=" << N;
  }
}

}  // namespace spectrum_tests
