// GCC 12 flags the "undefined" source operands inside its own AVX-512
// intrinsics as (maybe-)uninitialized once they are inlined here; not a fault.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include "nam/block_product_avx512.h"

#if defined(__AVX512F__)

#include <immintrin.h>

#include <cstring>

namespace nam::avx512 {

namespace {

// Eight rows fill half a 16-lane register. Instead, pair the stacked inputs:
// lane 2r + p holds row r's partial sum over inputs of parity p, so one
// 16-lane FMA multiplies the weights of inputs (q, q+1) for all eight rows by
// the two adjacent input values, broadcast as one 64-bit element (a plain
// load, no shuffle). Two columns' accumulators are then folded into their 16
// outputs with two permutes and an add.
constexpr long kMaxPackedInputs = 512;

// Packs the weights of rows [row, row+8) as one 16-float group per input pair
// (or per lone last input of a segment, with zeros in the odd lanes).
long pack(const float* weights, long row, long out_rows, const ColumnSegment* segments, int num_segments,
          float* packed) {
  long q = 0, groups = 0;
  for (int s = 0; s < num_segments; ++s) {
    const long rows = segments[s].rows;
    for (long c = 0; c < rows; c += 2, ++groups) {
      float* g = packed + groups * 16;
      const bool pair = c + 1 < rows;
      for (int r = 0; r < 8; ++r) {
        g[2 * r] = weights[(q + c) * out_rows + row + r];
        g[2 * r + 1] = pair ? weights[(q + c + 1) * out_rows + row + r] : 0.0f;
      }
    }
    q += rows;
  }
  return groups;
}

// Columns t0 .. t0+NT-1 (NT even); columns at or past `valid` read column t0
// and are not stored, so a ragged end goes through the same operations.
template <int NT>
inline void tile(const float* packed, const ColumnSegment* segments, int num_segments, const float* bias,
                 const float* addend, long addend_stride, float* out, long out_stride, long t0, int valid) {
  __m512 acc[NT];
  for (int n = 0; n < NT; ++n) acc[n] = _mm512_setzero_ps();
  const float* g = packed;
  for (int s = 0; s < num_segments; ++s) {
    const long stride = segments[s].stride;
    const long rows = segments[s].rows;
    const float* x = segments[s].data + t0 * stride;
    long c = 0;
    for (; c + 1 < rows; c += 2, g += 16) {
      const __m512 w = _mm512_loadu_ps(g);
      for (int n = 0; n < NT; ++n) {
        double two;
        std::memcpy(&two, x + c + (n < valid ? n : 0) * stride, sizeof two);
        acc[n] = _mm512_fmadd_ps(w, _mm512_castpd_ps(_mm512_set1_pd(two)), acc[n]);
      }
    }
    if (c < rows) {
      const __m512 w = _mm512_loadu_ps(g);
      g += 16;
      for (int n = 0; n < NT; ++n)
        acc[n] = _mm512_fmadd_ps(w, _mm512_set1_ps(x[c + (n < valid ? n : 0) * stride]), acc[n]);
    }
  }
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  const __m256 b = bias ? _mm256_loadu_ps(bias) : _mm256_setzero_ps();
  for (int n = 0; n < NT; n += 2) {
    // Lanes 0-7: column n's eight rows; lanes 8-15: column n+1's.
    const __m512 sum = _mm512_add_ps(_mm512_permutex2var_ps(acc[n], even, acc[n + 1]),
                                     _mm512_permutex2var_ps(acc[n], odd, acc[n + 1]));
    __m256 first = _mm512_castps512_ps256(sum);
    __m256 second = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(sum), 1));
    if (addend) {
      first = _mm256_add_ps(first, _mm256_loadu_ps(addend + (t0 + n) * addend_stride));
      if (n + 1 < valid) second = _mm256_add_ps(second, _mm256_loadu_ps(addend + (t0 + n + 1) * addend_stride));
    }
    if (n < valid) _mm256_storeu_ps(out + (t0 + n) * out_stride, _mm256_add_ps(first, b));
    if (n + 1 < valid) _mm256_storeu_ps(out + (t0 + n + 1) * out_stride, _mm256_add_ps(second, b));
  }
}

}  // namespace

bool multiply_eight_rows(long row, const float* weights, long out_rows, const ColumnSegment* segments, int num_segments,
                         const float* bias, const float* addend, long addend_stride, float* out, long out_stride,
                         long num_cols) {
  long inputs = 0;
  for (int s = 0; s < num_segments; ++s) inputs += segments[s].rows + 1;
  if (inputs > kMaxPackedInputs) return false;
  alignas(64) float packed[kMaxPackedInputs / 2 * 16 + 16];
  pack(weights, row, out_rows, segments, num_segments, packed);
  const float* b = bias ? bias + row : nullptr;
  const float* a = addend ? addend + row : nullptr;
  float* o = out + row;
  long t = 0;
  for (; t + 12 <= num_cols; t += 12)
    tile<12>(packed, segments, num_segments, b, a, addend_stride, o, out_stride, t, 12);
  for (; t + 2 <= num_cols; t += 2) tile<2>(packed, segments, num_segments, b, a, addend_stride, o, out_stride, t, 2);
  if (t < num_cols) tile<2>(packed, segments, num_segments, b, a, addend_stride, o, out_stride, t, 1);
  return true;
}

}  // namespace nam::avx512

#else

namespace nam::avx512 {

bool multiply_eight_rows(long, const float*, long, const ColumnSegment*, int, const float*, const float*, long, float*,
                         long, long) {
  return false;
}

}  // namespace nam::avx512

#endif
