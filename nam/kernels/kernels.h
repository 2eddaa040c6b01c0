// The engine's inner loops, one table of them per instruction set.
//
// Each table is compiled in its own unit with its own instruction-set flags
// (nam/kernels/kernels_*.cpp, all from kernels_impl.inc) and its own copy of
// Eigen, renamed into a namespace of that unit, so that no inline function
// compiled for a wide instruction set can be shared with code that runs on
// a narrower one. This header therefore uses no Eigen type: only pointers
// and sizes cross it.
#pragma once

#include "nam/block_product.h"

namespace nam::kernels {

// One step of an LSTM cell (see nam/lstm.h): gates = weight * input_hidden +
// bias, then the cell and hidden-state updates in place. weight is 4H rows
// by I + H columns, column-major; input_hidden holds the I inputs, then the
// H hidden values; gates is scratch of 4H floats. The gates' sigmoid is
// computed as 0.5 + 0.5 tanh(x / 2), within 4e-7 absolute.
struct LstmStep {
  const float* weight;
  const float* bias;
  float* input_hidden;
  float* gates;
  float* cell;
  long input_size;
  long hidden_size;
};

struct Table {
  // "sse2", "avx2", "avx512", "neon".
  const char* name;
  // See nam/block_product.h.
  void (*multiply_columns)(const float* weights, long out_rows, const ColumnSegment* segments, int num_segments,
                           const float* bias, const float* addend, long addend_stride, float* out, long out_stride,
                           long num_cols);
  // The element functions of nam/activations.h, in place on data[0 .. size-1].
  void (*tanh)(float* data, long size);
  void (*sigmoid)(float* data, long size);
  void (*hard_tanh)(float* data, long size);
  void (*fast_tanh)(float* data, long size);
  void (*relu)(float* data, long size);
  void (*leaky_relu)(float* data, long size);
  void (*lstm_step)(const LstmStep& step);
  // out[i] = bias + sum over j < taps of weight[j] * window[i + j], i < n.
  void (*fir)(const float* window, const float* weight, long taps, float bias, float* out, long n);
  // dst[i] += src[i] (add) or dst[i] *= src[i] (multiply), i < n.
  void (*add)(float* dst, const float* src, long n);
  void (*multiply)(float* dst, const float* src, long n);
  // data[r + t*rows] = data[r + t*rows] * scale[r] + offset[r], t < cols.
  void (*scale_offset)(float* data, long rows, long cols, const float* scale, const float* offset);
  // Runs `iterations` rounds of independent multiply-adds at the table's
  // widest vector width; returns the number of floating-point operations
  // done (for measuring the processor's peak).
  double (*fma_loop)(long iterations);
};

}  // namespace nam::kernels
