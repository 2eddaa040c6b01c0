/*
 * Passes the product on, arguments unchanged, to the kernel table active for the processor, so
 * callers need not know which instruction set does the work.
 */
#include "nam/block_product.h"

#include "nam/kernels/dispatch.h"

namespace nam {

void multiply_columns(const float* weights, long out_rows, const ColumnSegment* segments, int num_segments,
                      const float* bias, const float* addend, long addend_stride, float* out, long out_stride,
                      long num_cols, const Epilogue* epilogue) {
  kernels::active().multiply_columns(weights, out_rows, segments, num_segments, bias, addend, addend_stride, out,
                                     out_stride, num_cols, epilogue);
}

}  // namespace nam
