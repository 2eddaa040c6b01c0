#include "spectral/fft.h"
#include "support/dft_oracle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using ombrel::buildTwiddleTable;
using ombrel::DSPF_sp_fftSPxSP_natural;
using ombrel::DSPF_sp_ifftSPxSP_natural;
using ombrel::fftNMin;
using ombrel::twiddleEntryCount;
using ombrel::twiddleFloatCount;
using ombrel::TwiddleScaling;

constexpr double kEps = std::numeric_limits<float>::epsilon();
constexpr float kGuard = -12345.678f;
constexpr int kGuardFloats = 16;

using ombrel::test::ComplexD;

// A float array with guard values on both sides, to catch writes (or, for
// NaN guards on read-only inputs, reads) outside the intended range.
class GuardedArray {
public:
  GuardedArray(std::size_t count, float guard) : data_(count + 2 * kGuardFloats, guard), guard_(guard), count_(count) {}
  float* get() { return data_.data() + kGuardFloats; }
  float& operator[](std::size_t i) { return get()[i]; }
  std::size_t size() const { return count_; }
  bool guardsIntact() const {
    for (int g = 0; g < kGuardFloats; ++g) {
      if (!same(data_[g]) || !same(data_[kGuardFloats + count_ + g])) return false;
    }
    return true;
  }

private:
  bool same(float v) const { return std::isnan(guard_) ? std::isnan(v) : v == guard_; }
  std::vector<float> data_;
  float guard_;
  std::size_t count_;
};

// Deterministic uniform values in [-1, 1).
std::vector<float> randomComplex(int N, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<float> v(2 * static_cast<std::size_t>(N));
  for (float& f : v) f = static_cast<float>(static_cast<double>(gen()) / 4294967296.0 * 2.0 - 1.0);
  return v;
}

using ombrel::test::directDft;

double l1Norm(const std::vector<float>& x) {
  double s = 0.0;
  for (std::size_t n = 0; n < x.size() / 2; ++n) s += std::abs(ComplexD(x[2 * n], x[2 * n + 1]));
  return s;
}

struct ErrorSummary {
  double maxAbs = 0.0;  // largest |y[k] − reference[k]|
  double relL2 = 0.0;   // ‖y − reference‖₂ / ‖reference‖₂
};

ErrorSummary compare(GuardedArray& y, const std::vector<ComplexD>& reference) {
  ErrorSummary e;
  double errSq = 0.0, refSq = 0.0;
  for (std::size_t k = 0; k < reference.size(); ++k) {
    const double d = std::abs(ComplexD(y[2 * k], y[2 * k + 1]) - reference[k]);
    e.maxAbs = std::max(e.maxAbs, d);
    errSq += d * d;
    refSq += std::norm(reference[k]);
  }
  e.relL2 = refSq > 0.0 ? std::sqrt(errSq / refSq) : std::sqrt(errSq);
  return e;
}

// A twiddle table for N followed by NaN guards: a kernel reading past the
// table turns its output into NaN.
GuardedArray makeTable(int N) {
  GuardedArray w(static_cast<std::size_t>(twiddleFloatCount(N)), std::numeric_limits<float>::quiet_NaN());
  buildTwiddleTable(N, w.get());
  return w;
}

void runForward(int N, std::vector<float> input, GuardedArray& w, GuardedArray& y) {
  GuardedArray x(input.size(), kGuard);
  std::copy(input.begin(), input.end(), x.get());
  DSPF_sp_fftSPxSP_natural(N, x.get(), w.get(), y.get(), fftNMin(N), N);
  EXPECT_TRUE(x.guardsIntact()) << "work array overrun, N=" << N;
}

void runInverse(int N, std::vector<float> input, GuardedArray& w, GuardedArray& y) {
  GuardedArray x(input.size(), kGuard);
  std::copy(input.begin(), input.end(), x.get());
  DSPF_sp_ifftSPxSP_natural(N, x.get(), w.get(), y.get(), fftNMin(N), N);
  EXPECT_TRUE(x.guardsIntact()) << "work array overrun, N=" << N;
}

std::vector<int> allSizes() {
  std::vector<int> sizes;
  for (int N = 4; N <= 8192; N *= 2) sizes.push_back(N);
  return sizes;
}

// ---------------------------------------------------------------------------
// Twiddle table

TEST(TwiddleTable, EntryCountPerSize) {
  struct Case {
    int N;
    int entries;
  };
  // Entries per block: N/4, N/16, ... rounded up, for steps 1, 4, 16, ... up to N/4.
  const Case cases[] = {{4, 1},    {8, 2},      {16, 5},      {32, 10},     {64, 21}, {128, 42},
                        {256, 85}, {1024, 341}, {4096, 1365}, {8192, 2730}, {2, 0},   {0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(twiddleEntryCount(c.N), c.entries) << "N=" << c.N;
    EXPECT_EQ(twiddleFloatCount(c.N), 6 * c.entries) << "N=" << c.N;
  }
  EXPECT_EQ(twiddleFloatCount(8192), 16380);
  for (int N : allSizes()) EXPECT_LT(twiddleFloatCount(N), 2 * N) << "N=" << N;
}

TEST(TwiddleTable, BlocksHoldEveryStepOfTheAngleInOrder) {
  for (int N : {16, 32, 8192}) {
    GuardedArray w(static_cast<std::size_t>(twiddleFloatCount(N)), kGuard);
    buildTwiddleTable(N, w.get());
    ASSERT_TRUE(w.guardsIntact()) << "N=" << N;

    // The same blocks walked from the stated layout, against exact-π cosines
    // and sines. The angle (up to 3·2π·(N/4−1)/N < 4.72) is rounded to float
    // (≤ 2.4e-7 absolute) and cosf/sinf add about one ulp, so 5e-7 holds.
    const double tolerance = 5e-7;
    std::size_t pos = 0;
    for (int j = 1; j <= N / 4; j *= 4) {
      for (int i = 0; i < N / 4; i += j) {
        for (int m = 1; m <= 3; ++m) {
          const double theta = 2.0 * std::numbers::pi * m * i / N;
          EXPECT_NEAR(w[pos + 2 * (m - 1)], std::cos(theta), tolerance) << "N=" << N << " j=" << j << " i=" << i;
          EXPECT_NEAR(w[pos + 2 * (m - 1) + 1], std::sin(theta), tolerance) << "N=" << N << " j=" << j << " i=" << i;
        }
        pos += 6;
      }
    }
    EXPECT_EQ(pos, w.size()) << "N=" << N;
  }
}

TEST(TwiddleTable, AnglesUseTheStatedConstantsRoundedToFloat) {
  // Entry i of the first block of the 8192 table, value by value from the
  // generation rule: double angle i·c/N, rounded to float, float cos/sin.
  const int N = 8192;
  GuardedArray w(static_cast<std::size_t>(twiddleFloatCount(N)), kGuard);
  buildTwiddleTable(N, w.get());
  const double constants[3] = {6.283185308, 12.566370616, 18.849555924};
  for (int i : {0, 1, 7, 1000, 2047}) {
    for (int m = 0; m < 3; ++m) {
      const float theta = static_cast<float>(i * constants[m] / N);
      EXPECT_EQ(w[6 * i + 2 * m], std::cos(theta)) << "i=" << i << " m=" << m;
      EXPECT_EQ(w[6 * i + 2 * m + 1], std::sin(theta)) << "i=" << i << " m=" << m;
    }
  }
  // Second block (step 4) starts after the 2048 entries of the first and
  // holds the angles of i = 0, 4, 8, ...
  const float* second = w.get() + 6 * 2048;
  EXPECT_EQ(second[0], 1.0f);
  EXPECT_EQ(second[1], 0.0f);
  EXPECT_EQ(second[6 * 3], w[6 * 12]);
  EXPECT_EQ(second[6 * 3 + 5], w[6 * 12 + 5]);
}

TEST(TwiddleTable, BothScalingsGiveTheSameTableForPowersOfTwo) {
  for (int N : allSizes()) {
    std::vector<float> divided(static_cast<std::size_t>(twiddleFloatCount(N)));
    std::vector<float> multiplied(divided.size());
    buildTwiddleTable(N, divided.data(), TwiddleScaling::DivideByN);
    buildTwiddleTable(N, multiplied.data(), TwiddleScaling::MultiplyByInverseN);
    EXPECT_EQ(divided, multiplied) << "N=" << N;
  }
}

TEST(TwiddleTable, SizesBelowFourWriteNothing) {
  for (int N : {-4, 0, 1, 2, 3}) {
    GuardedArray w(0, kGuard);
    buildTwiddleTable(N, w.get());
    EXPECT_TRUE(w.guardsIntact()) << "N=" << N;
  }
}

TEST(FftNMin, PowersOfFourGetFourOthersTwo) {
  struct Case {
    int N;
    int nMin;
  };
  const Case cases[] = {{4, 4},   {8, 2},    {16, 4},   {32, 2},   {64, 4},   {128, 2},   {256, 4},
                        {512, 2}, {1024, 4}, {2048, 2}, {4096, 4}, {8192, 2}, {16384, 4}, {2, 2}};
  for (const Case& c : cases) EXPECT_EQ(fftNMin(c.N), c.nMin) << "N=" << c.N;
}

// ---------------------------------------------------------------------------
// Kernels against a direct double-precision DFT

// Single-precision bounds: each of the log2(N) radix-2 levels (a radix-4
// stage counts as two) adds a relative error of a few eps, and the twiddles
// (float-rounded angles, 3.141592654 for π) add about one eps more. So
//   ‖y − Y‖₂ / ‖Y‖₂ ≤ 2·eps·log2(N)            (norm-wise), and
//   |y[k] − Y[k]|   ≤ 2·eps·log2(N)·Σ|x[n]|    (any one bin),
// scaled by 1/N for the inverse.
class KernelVsDft : public ::testing::TestWithParam<int> {};

TEST_P(KernelVsDft, ForwardMatches) {
  const int N = GetParam();
  const std::vector<float> input = randomComplex(N, 1000u + static_cast<std::uint32_t>(N));
  GuardedArray w = makeTable(N);
  GuardedArray y(2 * static_cast<std::size_t>(N), kGuard);
  runForward(N, input, w, y);
  EXPECT_TRUE(y.guardsIntact());

  const double levels = std::log2(N);
  const ErrorSummary e = compare(y, directDft(input, N, -1));
  EXPECT_LE(e.relL2, 2.0 * kEps * levels) << "N=" << N;
  EXPECT_LE(e.maxAbs, 2.0 * kEps * levels * l1Norm(input)) << "N=" << N;
}

TEST_P(KernelVsDft, InverseMatches) {
  const int N = GetParam();
  const std::vector<float> input = randomComplex(N, 2000u + static_cast<std::uint32_t>(N));
  GuardedArray w = makeTable(N);
  GuardedArray y(2 * static_cast<std::size_t>(N), kGuard);
  runInverse(N, input, w, y);
  EXPECT_TRUE(y.guardsIntact());

  const double levels = std::log2(N);
  const ErrorSummary e = compare(y, directDft(input, N, +1));
  EXPECT_LE(e.relL2, 2.0 * kEps * levels) << "N=" << N;
  EXPECT_LE(e.maxAbs, 2.0 * kEps * levels * l1Norm(input) / N) << "N=" << N;
}

TEST_P(KernelVsDft, ForwardThenInverseReturnsTheInput) {
  const int N = GetParam();
  const std::vector<float> input = randomComplex(N, 3000u + static_cast<std::uint32_t>(N));
  GuardedArray w = makeTable(N);
  GuardedArray spectrum(2 * static_cast<std::size_t>(N), kGuard);
  GuardedArray back(2 * static_cast<std::size_t>(N), kGuard);
  runForward(N, input, w, spectrum);
  std::vector<float> spectrumCopy(spectrum.get(), spectrum.get() + 2 * N);
  runInverse(N, spectrumCopy, w, back);
  EXPECT_TRUE(spectrum.guardsIntact());
  EXPECT_TRUE(back.guardsIntact());

  // Two transforms: twice the norm-wise bound of one.
  std::vector<ComplexD> reference(N);
  for (int n = 0; n < N; ++n) reference[n] = {input[2 * n], input[2 * n + 1]};
  const ErrorSummary e = compare(back, reference);
  EXPECT_LE(e.relL2, 4.0 * kEps * std::log2(N)) << "N=" << N;
}

std::string sizeName(const ::testing::TestParamInfo<int>& param) {
  std::string name = "N";
  name += std::to_string(param.param);
  return name;
}

INSTANTIATE_TEST_SUITE_P(PowersOfTwo, KernelVsDft, ::testing::ValuesIn(allSizes()), sizeName);

// ---------------------------------------------------------------------------
// Structured inputs

TEST(Kernels, ImpulseGivesOnesForwardAndOneOverNInverse) {
  // Only point 0 is non-zero, every twiddle it meets is (1, 0) and the sums
  // add zeros, so the results are exact.
  for (int N : allSizes()) {
    std::vector<float> impulse(2 * static_cast<std::size_t>(N), 0.0f);
    impulse[0] = 1.0f;
    GuardedArray w = makeTable(N);
    GuardedArray forward(2 * static_cast<std::size_t>(N), kGuard);
    GuardedArray inverse(2 * static_cast<std::size_t>(N), kGuard);
    runForward(N, impulse, w, forward);
    runInverse(N, impulse, w, inverse);
    ASSERT_TRUE(forward.guardsIntact());
    ASSERT_TRUE(inverse.guardsIntact());
    const float oneOverN = 1.0f / static_cast<float>(N);
    for (int k = 0; k < N; ++k) {
      ASSERT_EQ(forward[2 * k], 1.0f) << "N=" << N << " k=" << k;
      ASSERT_EQ(forward[2 * k + 1], 0.0f) << "N=" << N << " k=" << k;
      ASSERT_EQ(inverse[2 * k], oneOverN) << "N=" << N << " k=" << k;
      ASSERT_EQ(inverse[2 * k + 1], 0.0f) << "N=" << N << " k=" << k;
    }
  }
}

TEST(Kernels, ComplexExponentialGivesNAtItsPoint) {
  struct Case {
    const char* name;
    int N;
    int k0;
  };
  const Case cases[] = {{"smallest", 4, 3},        {"radix2_last", 8, 5},      {"lowest", 8192, 1},
                        {"bin100", 8192, 100},     {"below_half", 8192, 4095}, {"highest", 8192, 8191},
                        {"power_of_4", 4096, 1000}};
  for (const Case& c : cases) {
    const int N = c.N;
    std::vector<float> x(2 * static_cast<std::size_t>(N));
    for (int n = 0; n < N; ++n) {
      const double angle = 2.0 * std::numbers::pi * ((static_cast<long long>(c.k0) * n) % N) / N;
      x[2 * n] = static_cast<float>(std::cos(angle));
      x[2 * n + 1] = static_cast<float>(std::sin(angle));
    }
    GuardedArray w = makeTable(N);
    GuardedArray y(2 * static_cast<std::size_t>(N), kGuard);
    runForward(N, x, w, y);
    ASSERT_TRUE(y.guardsIntact()) << c.name;

    // Per-bin bound of the kernels with Σ|x| = N; the input's own float
    // rounding (eps/2 per value) stays inside it.
    const double tolerance = 2.0 * kEps * std::log2(N) * N;
    for (int k = 0; k < N; ++k) {
      const double expected = k == c.k0 ? N : 0.0;
      EXPECT_NEAR(y[2 * k], expected, tolerance) << c.name << " k=" << k;
      EXPECT_NEAR(y[2 * k + 1], 0.0, tolerance) << c.name << " k=" << k;
    }
  }
}

TEST(Kernels, FourPointsTakeOnlyTheLastRadix4Stage) {
  // With N = 4 and n_min = 4 no radix-4 stage runs, so the table is never
  // read: a table of NaNs (entry and guards alike) still gives the exact
  // DFT of small integers.
  const std::vector<float> input = {1, -2, 2, 0, -3, 1, 4, 5};
  GuardedArray nanTable(6, std::numeric_limits<float>::quiet_NaN());
  ASSERT_EQ(fftNMin(4), 4);

  GuardedArray forward(8, kGuard);
  runForward(4, input, nanTable, forward);
  const std::vector<ComplexD> expectedForward = directDft(input, 4, -1);
  GuardedArray inverse(8, kGuard);
  runInverse(4, input, nanTable, inverse);
  const std::vector<ComplexD> expectedInverse = directDft(input, 4, +1);
  ASSERT_TRUE(forward.guardsIntact());
  ASSERT_TRUE(inverse.guardsIntact());
  // The double DFT carries ~1e-16 from cos(π/2); rounded to float it is exact.
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(forward[2 * k], static_cast<float>(expectedForward[k].real())) << "k=" << k;
    EXPECT_EQ(forward[2 * k + 1], static_cast<float>(expectedForward[k].imag())) << "k=" << k;
    EXPECT_EQ(inverse[2 * k], static_cast<float>(expectedInverse[k].real())) << "k=" << k;
    EXPECT_EQ(inverse[2 * k + 1], static_cast<float>(expectedInverse[k].imag())) << "k=" << k;
  }
}

TEST(Kernels, EightPointsTakeOneRadix4StageAndTheRadix2LastStage) {
  // The table for 8 holds one block (step 1, i = 0 and 1) and NaN guards
  // follow it: one radix-4 stage reading that block, then the radix-2 last
  // stage, give the DFT to single precision.
  ASSERT_EQ(fftNMin(8), 2);
  ASSERT_EQ(twiddleFloatCount(8), 12);
  const std::vector<float> input = {1, 0, 2, -1, 0, 3, -1, -1, 4, 2, 0, 0, -2, 1, 3, -3};
  GuardedArray w = makeTable(8);
  GuardedArray forward(16, kGuard);
  GuardedArray inverse(16, kGuard);
  runForward(8, input, w, forward);
  runInverse(8, input, w, inverse);
  ASSERT_TRUE(forward.guardsIntact());
  ASSERT_TRUE(inverse.guardsIntact());

  const double tolerance = 2.0 * kEps * 3 * l1Norm(input);
  const std::vector<ComplexD> expectedForward = directDft(input, 8, -1);
  const std::vector<ComplexD> expectedInverse = directDft(input, 8, +1);
  for (int k = 0; k < 8; ++k) {
    EXPECT_NEAR(forward[2 * k], expectedForward[k].real(), tolerance) << "k=" << k;
    EXPECT_NEAR(forward[2 * k + 1], expectedForward[k].imag(), tolerance) << "k=" << k;
    EXPECT_NEAR(inverse[2 * k], expectedInverse[k].real(), tolerance / 8) << "k=" << k;
    EXPECT_NEAR(inverse[2 * k + 1], expectedInverse[k].imag(), tolerance / 8) << "k=" << k;
  }
}

TEST(Kernels, SizesBelowOneDoNothing) {
  GuardedArray x(0, kGuard);
  GuardedArray y(0, kGuard);
  for (int N : {0, -8}) {
    DSPF_sp_fftSPxSP_natural(N, x.get(), nullptr, y.get(), 2, N);
    DSPF_sp_ifftSPxSP_natural(N, x.get(), nullptr, y.get(), 2, N);
  }
  EXPECT_TRUE(x.guardsIntact());
  EXPECT_TRUE(y.guardsIntact());
}

}  // namespace
