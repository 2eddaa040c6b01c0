// AVX-512 variant of the product kernel for a block of eight output rows,
// which the generic kernel could only run at half the vector width. Used by
// multiply_columns; same contract, restricted to rows [row, row + 8).
#pragma once

#include "nam/block_product.h"

namespace nam::avx512 {

// Multiplies eight output rows starting at `row`, with the arguments of
// multiply_columns. Returns false, having done nothing, when this build has
// no AVX-512 or the stacked input is too deep for the kernel's packed
// weights; the caller then uses the generic path.
bool multiply_eight_rows(long row, const float* weights, long out_rows, const ColumnSegment* segments, int num_segments,
                         const float* bias, const float* addend, long addend_stride, float* out, long out_stride,
                         long num_cols);

}  // namespace nam::avx512
