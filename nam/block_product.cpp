// Eigen's packet types are vector types with alignment attributes, which GCC
// drops (and says so) when they become template arguments; and GCC 12 flags
// the "undefined" source operands inside its own AVX-512 intrinsics as
// (maybe-)uninitialized once they are inlined here. Neither is a fault.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wignored-attributes"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include "nam/block_product.h"

#include "nam/block_product_avx512.h"

#include <Eigen/Core>

namespace nam {

namespace {

using namespace Eigen::internal;

// Adds one segment's products to the tile's accumulators. A compile-time
// stride (the usual channel counts) turns every column's address into a
// constant displacement from one pointer, which keeps the accumulators in
// registers; Stride 0 reads the stride at run time.
template <typename P, int RB, int NT, long Stride>
EIGEN_ALWAYS_INLINE void accumulate(P (&acc)[RB][NT], const float*& column, long out_rows, const float* x, long rows,
                                    long runtime_stride) {
  constexpr int L = unpacket_traits<P>::size;
  const long stride = Stride != 0 ? Stride : runtime_stride;
  for (long c = 0; c < rows; ++c, column += out_rows) {
    P w[RB];
    for (int r = 0; r < RB; ++r) w[r] = ploadu<P>(column + r * L);
    for (int n = 0; n < NT; ++n) {
      const P xb = pset1<P>(x[c + n * stride]);
      for (int r = 0; r < RB; ++r) acc[r][n] = pmadd(w[r], xb, acc[r][n]);
    }
  }
}

// One register tile: RB packets of output rows by NT consecutive columns,
// starting at column t0. The pointers are already offset to the tile's first
// row.
template <typename P, int RB, int NT>
EIGEN_ALWAYS_INLINE void tile(const float* weights, long out_rows, const ColumnSegment* segments, int num_segments,
                              const float* bias, const float* addend, long addend_stride, float* out, long out_stride,
                              long t0) {
  constexpr int L = unpacket_traits<P>::size;
  P acc[RB][NT];
  for (int n = 0; n < NT; ++n)
    for (int r = 0; r < RB; ++r) {
      acc[r][n] = addend ? ploadu<P>(addend + r * L + (t0 + n) * addend_stride) : pset1<P>(0.0f);
      if (bias) acc[r][n] = padd(acc[r][n], ploadu<P>(bias + r * L));
    }
  const float* column = weights;
  for (int s = 0; s < num_segments; ++s) {
    const long stride = segments[s].stride;
    const long rows = segments[s].rows;
    const float* x = segments[s].data + t0 * stride;
    switch (stride) {
      case 8:
        accumulate<P, RB, NT, 8>(acc, column, out_rows, x, rows, stride);
        break;
      case 16:
        accumulate<P, RB, NT, 16>(acc, column, out_rows, x, rows, stride);
        break;
      case 32:
        accumulate<P, RB, NT, 32>(acc, column, out_rows, x, rows, stride);
        break;
      default:
        accumulate<P, RB, NT, 0>(acc, column, out_rows, x, rows, stride);
        break;
    }
  }
  for (int n = 0; n < NT; ++n)
    for (int r = 0; r < RB; ++r) pstoreu(out + r * L + (t0 + n) * out_stride, acc[r][n]);
}

// All columns for the rows [row, row + RB packets).
template <typename P, int RB, int NT>
inline void rows(long row, const float* weights, long out_rows, const ColumnSegment* segments, int num_segments,
                 const float* bias, const float* addend, long addend_stride, float* out, long out_stride,
                 long num_cols) {
  const float* w = weights + row;
  const float* b = bias ? bias + row : nullptr;
  const float* a = addend ? addend + row : nullptr;
  float* o = out + row;
  long t = 0;
  for (; t + NT <= num_cols; t += NT)
    tile<P, RB, NT>(w, out_rows, segments, num_segments, b, a, addend_stride, o, out_stride, t);
  // Narrower tiles for the rest, so that few columns run on a single
  // accumulator chain.
  for (; t + 4 <= num_cols; t += 4)
    tile<P, RB, 4>(w, out_rows, segments, num_segments, b, a, addend_stride, o, out_stride, t);
  for (; t < num_cols; ++t) tile<P, RB, 1>(w, out_rows, segments, num_segments, b, a, addend_stride, o, out_stride, t);
}

using Full = packet_traits<float>::type;
using Half = unpacket_traits<Full>::half;
using Quarter = unpacket_traits<Half>::half;

}  // namespace

void multiply_columns(const float* weights, long out_rows, const ColumnSegment* segments, int num_segments,
                      const float* bias, const float* addend, long addend_stride, float* out, long out_stride,
                      long num_cols) {
  constexpr long full = unpacket_traits<Full>::size;
  constexpr long half = unpacket_traits<Half>::size;
  constexpr long quarter = unpacket_traits<Quarter>::size;
  // Twelve accumulators hide the latency of the two FMA ports.
  long row = 0;
  for (; row + 2 * full <= out_rows; row += 2 * full)
    rows<Full, 2, 6>(row, weights, out_rows, segments, num_segments, bias, addend, addend_stride, out, out_stride,
                     num_cols);
  for (; row + full <= out_rows; row += full)
    rows<Full, 1, 12>(row, weights, out_rows, segments, num_segments, bias, addend, addend_stride, out, out_stride,
                      num_cols);
  // Eight rows on a 16-lane machine: the paired AVX-512 kernel runs them at
  // full width.
  if (full == 16 && out_rows - row >= 8 &&
      avx512::multiply_eight_rows(row, weights, out_rows, segments, num_segments, bias, addend, addend_stride, out,
                                  out_stride, num_cols))
    row += 8;
  for (; row + half <= out_rows; row += half)
    rows<Half, 1, 12>(row, weights, out_rows, segments, num_segments, bias, addend, addend_stride, out, out_stride,
                      num_cols);
  for (; row + quarter <= out_rows; row += quarter)
    rows<Quarter, 1, 12>(row, weights, out_rows, segments, num_segments, bias, addend, addend_stride, out, out_stride,
                         num_cols);
  for (; row < out_rows; ++row)
    rows<float, 1, 12>(row, weights, out_rows, segments, num_segments, bias, addend, addend_stride, out, out_stride,
                       num_cols);
}

}  // namespace nam
