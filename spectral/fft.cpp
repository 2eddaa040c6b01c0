#include "spectral/fft.h"

#include "spectral/fma_clones.h"

#include <cmath>
#include <cstdint>

namespace ombrel {
namespace {

// 2π, 4π and 6π as the transforms have always used them: multiples of
// 3.141592654, slightly above π. The difference stays below single-precision
// rounding of the angles for the sizes in use.
constexpr double kAngleStep[3] = {6.283185308, 12.566370616, 18.849555924};

// Entries in the block for step j: one for each i = 0, j, 2j, ... below
// `quarter` (= N/4).
long long blockEntries(long long quarter, long long j) { return (quarter + j - 1) / j; }

// floor(log2(n)) for n >= 1, 0 otherwise.
int floorLog2(int n) {
  int bits = 0;
  while (n > 1) {
    n >>= 1;
    ++bits;
  }
  return bits;
}

// g with its lowest `bits` bits reversed (the higher bits dropped), done as
// a reversal of all 32 bits followed by a right shift.
std::uint32_t reverseLowBits(std::uint32_t g, int bits) {
  g = ((g >> 1) & 0x55555555u) | ((g & 0x55555555u) << 1);
  g = ((g >> 2) & 0x33333333u) | ((g & 0x33333333u) << 2);
  g = ((g >> 4) & 0x0F0F0F0Fu) | ((g & 0x0F0F0F0Fu) << 4);
  g = ((g >> 8) & 0x00FF00FFu) | ((g & 0x00FF00FFu) << 8);
  g = (g >> 16) | (g << 16);
  // A 64-bit shift keeps bits == 0 (a shift by 32) well defined.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(g) >> (32 - bits));
}

struct Complex {
  float re;
  float im;
};

Complex operator+(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
Complex operator-(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }

// a + j·b and a − j·b.
Complex plusJ(Complex a, Complex b) { return {a.re - b.im, a.im + b.re}; }
Complex minusJ(Complex a, Complex b) { return {a.re + b.im, a.im - b.re}; }

// (re + j·im)·(co − j·si) for the forward transform and (re + j·im)·(co + j·si)
// for the inverse, each part as one product and one fused multiply-add.
template <bool Inverse>
Complex rotate(Complex v, float co, float si) {
  if constexpr (Inverse) {
    return {std::fma(v.re, co, -(v.im * si)), std::fma(v.im, co, v.re * si)};
  } else {
    return {std::fma(v.re, co, v.im * si), std::fma(v.im, co, -(v.re * si))};
  }
}

// Inlined even where the undefined-behaviour sanitizer's pointer checks make
// them too large for the compiler's own choice (a call per point would take
// half of the transform's time there).
[[gnu::always_inline]] inline Complex load(const float* x, long long point) { return {x[2 * point], x[2 * point + 1]}; }

[[gnu::always_inline]] inline void store(float* y, long long point, Complex v) {
  y[2 * point] = v.re;
  y[2 * point + 1] = v.im;
}

[[gnu::always_inline]] inline void storeScaled(float* y, long long point, Complex v, float scale) {
  y[2 * point] = v.re * scale;
  y[2 * point + 1] = v.im * scale;
}

// Both directions share one body; the inverse conjugates the twiddles,
// exchanges +j and −j in the butterflies and scales the last stage. Always
// inlined into the two entry points below, which carry the FMA copies.
template <bool Inverse>
[[gnu::always_inline]] inline void transform(int N, float* x, const float* w, float* y, int n_min, int n_max) {
  if (N < 1) return;

  // Radix-4 stages in place on x. Each span s works on groups of s points
  // with the next block of the table; the block for step j = N/s holds the
  // angles 2π·i/s for i < s/4.
  const float* block = w;
  const long long quarterN = N / 4;
  long long step = 1;
  for (long long s = N; s > n_min; s /= 4, step *= 4) {
    const long long q = s / 4;
    for (long long group = 0; group + s <= N; group += s) {
      for (long long i = 0; i < q; ++i) {
        const float* t = block + 6 * i;
        const long long o = group + i;
        const Complex u0 = load(x, o);
        const Complex u1 = load(x, o + q);
        const Complex u2 = load(x, o + 2 * q);
        const Complex u3 = load(x, o + 3 * q);
        const Complex sum02 = u0 + u2;
        const Complex sum13 = u1 + u3;
        const Complex dif02 = u0 - u2;
        const Complex dif13 = u1 - u3;
        store(x, o, sum02 + sum13);
        store(x, o + q, rotate<Inverse>(sum02 - sum13, t[2], t[3]));
        if constexpr (Inverse) {
          store(x, o + 2 * q, rotate<Inverse>(plusJ(dif02, dif13), t[0], t[1]));
          store(x, o + 3 * q, rotate<Inverse>(minusJ(dif02, dif13), t[4], t[5]));
        } else {
          store(x, o + 2 * q, rotate<Inverse>(minusJ(dif02, dif13), t[0], t[1]));
          store(x, o + 3 * q, rotate<Inverse>(plusJ(dif02, dif13), t[4], t[5]));
        }
      }
    }
    if (q > 0) block += 6 * blockEntries(quarterN, step);
  }

  // Last stage into y. After the radix-4 stages the spectrum sits in x in
  // bit-reversed order, four points per last butterfly; writing each
  // butterfly's results through the bit-reversed group index unscrambles it.
  const int bits = n_max >= 4 ? floorLog2(n_max) - 2 : 0;
  const float scale = Inverse ? 1.0f / static_cast<float>(n_max) : 1.0f;
  for (long long g = 0; g < quarterN; ++g) {
    const long long k = reverseLowBits(static_cast<std::uint32_t>(g), bits);
    const Complex p0 = load(x, 4 * g);
    const Complex p1 = load(x, 4 * g + 1);
    const Complex p2 = load(x, 4 * g + 2);
    const Complex p3 = load(x, 4 * g + 3);
    Complex r0, r1, r2, r3;
    if (n_min == 4) {
      const Complex sum02 = p0 + p2;
      const Complex sum13 = p1 + p3;
      const Complex dif02 = p0 - p2;
      const Complex dif13 = p1 - p3;
      r0 = sum02 + sum13;
      r1 = Inverse ? plusJ(dif02, dif13) : minusJ(dif02, dif13);
      r2 = sum02 - sum13;
      r3 = Inverse ? minusJ(dif02, dif13) : plusJ(dif02, dif13);
    } else {
      r0 = p0 + p1;
      r1 = p2 + p3;
      r2 = p0 - p1;
      r3 = p2 - p3;
    }
    if constexpr (Inverse) {
      storeScaled(y, k, r0, scale);
      storeScaled(y, k + quarterN, r1, scale);
      storeScaled(y, k + 2 * quarterN, r2, scale);
      storeScaled(y, k + 3 * quarterN, r3, scale);
    } else {
      store(y, k, r0);
      store(y, k + quarterN, r1);
      store(y, k + 2 * quarterN, r2);
      store(y, k + 3 * quarterN, r3);
    }
  }
}

}  // namespace

int twiddleEntryCount(int N) {
  const long long quarter = N / 4;
  long long entries = 0;
  for (long long j = 1; j <= quarter; j *= 4) entries += blockEntries(quarter, j);
  return static_cast<int>(entries);
}

int twiddleFloatCount(int N) { return 6 * twiddleEntryCount(N); }

void buildTwiddleTable(int N, float* w, TwiddleScaling scaling) {
  const long long quarter = N / 4;
  const double size = static_cast<double>(N);
  const double inverseSize = 1.0 / size;
  float* entry = w;
  for (long long j = 1; j <= quarter; j *= 4) {
    for (long long i = 0; i < quarter; i += j) {
      for (int m = 0; m < 3; ++m) {
        const double product = static_cast<double>(i) * kAngleStep[m];
        const double angle = scaling == TwiddleScaling::DivideByN ? product / size : product * inverseSize;
        const float theta = static_cast<float>(angle);
        entry[2 * m] = std::cos(theta);
        entry[2 * m + 1] = std::sin(theta);
      }
      entry += 6;
    }
  }
}

int fftNMin(int N) {
  int value = N;
  while (value > 1) value /= 4;
  return value == 1 ? 4 : 2;
}

OMBREL_FMA_CLONES void DSPF_sp_fftSPxSP_natural(int N, float* x, const float* w, float* y, int n_min, int n_max) {
  transform<false>(N, x, w, y, n_min, n_max);
}

OMBREL_FMA_CLONES void DSPF_sp_ifftSPxSP_natural(int N, float* x, const float* w, float* y, int n_min, int n_max) {
  transform<true>(N, x, w, y, n_min, n_max);
}

}  // namespace ombrel
