// The engine's inner loops, one table of them per instruction set.
//
// Each table is compiled in its own unit with its own instruction-set flags
// (nam/kernels/kernels_*.cpp, all from kernels_impl.inc) and its own copy of
// Eigen, renamed into a namespace of that unit, so that no inline function
// compiled for a wide instruction set can be shared with code that runs on
// a narrower one. This header therefore uses no Eigen type: only pointers
// and sizes cross it.
#pragma once

namespace nam::kernels {

// Instruction-set features that a table or the build as a whole needs.
enum Feature : unsigned {
  kSse3 = 1u << 0,
  kSsse3 = 1u << 1,
  kSse41 = 1u << 2,
  kSse42 = 1u << 3,
  kPopcnt = 1u << 4,
  kAvx = 1u << 5,
  kAvx2 = 1u << 6,
  kFma = 1u << 7,
  kBmi = 1u << 8,
  kBmi2 = 1u << 9,
  kAvx512f = 1u << 10,
  kAvx512dq = 1u << 11,
  kAvx512bw = 1u << 12,
  kAvx512vl = 1u << 13,
  kAvx512cd = 1u << 14,
};

// Rows of one input segment of a product: value (row c, column t) is
// data[c + t * stride].
struct ColumnSegment {
  const float* data;
  long rows;
  long stride;
};

// What a product does with its sums before storing them: an element
// function (the same, value for value, as the table's function of that
// name), and optionally adding the stored values into a second matrix.
enum class ElementFunction : int { kNone, kTanh, kHardTanh, kRelu };

// A WaveNet layer's residual mix, done by the product after it has stored
// its values: with C the rows of stored values (out_rows, or G gated),
//   out[r + t*out_stride] = addend[r + t*addend_stride] + bias[r]
//                           + sum over c < C of weights[r + c*C] * value(c, t)
// for r < C, value for value what the product of `weights` (C x C,
// column-major) with those C rows of `out` as its one segment, with that
// bias (may be null) and addend, gives. The mix reads a tile's values while
// they are in the first-level cache, and its work overlaps the product's.
// `out` and `addend` may not overlap each other or the product's matrices.
struct ResidualMix {
  const float* weights;
  const float* bias;
  const float* addend;
  long addend_stride;
  float* out;
  long out_stride;
};

// Gated: the product's out_rows (even) are two halves of G = out_rows / 2
// rows, and the value stored in row r < G of a column is the function of
// the top half's sum r times the sigmoid (the table's, value for value) of
// the bottom half's sum r; rows G and below of `out` are then scratch.
struct Epilogue {
  ElementFunction function;
  // sum[r + t*sum_stride] += the stored value (r, t); may be null.
  float* sum;
  long sum_stride;
  bool gated;
  // Then the residual mix of the stored values; may be null.
  const ResidualMix* residual;
};

// Steps of an LSTM cell (see nam/lstm.h): for each step, gates = weight *
// input_hidden + bias, then the cell and hidden-state updates in place.
// weight is 4H rows by I + H columns, column-major, the rows of the sigmoid
// gates (input, forget, output) and their biases halved; input_hidden holds the I
// inputs, then the H hidden values, and after the call the last step's;
// gates is scratch of 5H + I floats. The gates' sigmoid is computed as
// 0.5 + 0.5 tanh(x / 2), within 2.4e-7 absolute. Each step computes the same
// whatever the number of steps in the call.
struct LstmStep {
  const float* weight;
  const float* bias;
  float* input_hidden;
  float* gates;
  float* cell;
  long input_size;
  long hidden_size;
  long steps = 1;
  // Step t's I inputs: inputs[t * input_stride + i]; null: every step keeps
  // the inputs in input_hidden.
  const float* inputs = nullptr;
  long input_stride = 0;
  // May be null: step t's hidden state to hidden_out[t * hidden_stride + i].
  float* hidden_out = nullptr;
  long hidden_stride = 0;
  // May be null: outputs[t] = head_bias + the sum of head[i] * hidden[i].
  const float* head = nullptr;
  float head_bias = 0.0f;
  float* outputs = nullptr;
};

struct Table {
  // The path's name, which OMBREL_KERNELS takes (nam/kernel_path.h).
  const char* name;
  // The features (Feature) a processor needs to run this table.
  unsigned needs;
  // See nam/block_product.h; epilogue may be null (store the sums).
  void (*multiply_columns)(const float* weights, long out_rows, const ColumnSegment* segments, int num_segments,
                           const float* bias, const float* addend, long addend_stride, float* out, long out_stride,
                           long num_cols, const Epilogue* epilogue);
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
