// The one matrix-product kernel of the convolutions: a column-major weight
// matrix times input columns gathered from several row segments, over a run
// of consecutive samples, written into a column range of an output matrix.
//
// It is register-blocked over output rows (packets of Eigen's widest float
// type, then narrower ones) and over columns, and broadcasts one input value
// at a time (the AVX2 and AVX-512 paths' blocks of eight rows: two adjacent
// ones, whose partial sums are folded at the end). Every output column goes
// through the same sequence of operations whatever its position, so a result
// never depends on how a signal was cut into blocks. Allocates nothing.
#pragma once

#include "nam/kernels/kernels.h"

namespace nam {

using kernels::ColumnSegment;
using kernels::Epilogue;
using kernels::ResidualMix;

// For t in 0 .. num_cols-1 and every row r < out_rows:
//   out[r + t*out_stride] = addend(r, t) + bias[r] + sum over the stacked
//   input rows q of weights[r + q*out_rows] * input(q, t)
// where the stacked input is the segments one after another (segment 0's
// rows first). weights is out_rows x (total segment rows), column-major,
// contiguous. bias and addend may be null (then 0); addend(r, t) is
// addend[r + t*addend_stride]. out may not overlap the inputs; it may be
// addend itself (same stride).
// With an epilogue, each value goes through its element function before it
// is stored (what the function run over `out` afterwards would give, value
// for value), and is then added into the epilogue's sum matrix when it has
// one (which may not overlap the other matrices), while the sums are still
// in registers. A gated epilogue (no addend) pairs row r of the top half of
// the rows with row r of the bottom half and stores the gated value in row
// r (kernels.h, Epilogue). An epilogue's residual mix then multiplies the
// stored values into a second output (kernels.h, ResidualMix).
void multiply_columns(const float* weights, long out_rows, const ColumnSegment* segments, int num_segments,
                      const float* bias, const float* addend, long addend_stride, float* out, long out_stride,
                      long num_cols, const Epilogue* epilogue = nullptr);

}  // namespace nam
