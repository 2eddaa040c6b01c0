// Causal dilated 1-D convolution over signal matrices (one row per channel,
// one column per sample, later columns later in time).
#pragma once

#include "nam/block_product.h"
#include "nam/dsp.h"

#include <Eigen/Dense>

#include <cstdint>
#include <vector>

namespace nam {

class Conv1D {
public:
  // Makes kernel_size taps of out_channels x in_channels (contents undefined
  // until set_weights_), a bias of out_channels entries when do_bias, and
  // stores the dilation.
  void set_size(int in_channels, int out_channels, int kernel_size, bool do_bias, int dilation);
  // Reads the taps (output channel outermost, input channel, then tap
  // innermost) and then the bias: get_num_weights() values. Raises when the
  // cursor holds fewer.
  void set_weights_(WeightCursor& weights);
  // output columns j_start .. j_start+ncols-1 = sum over taps k of tap k times
  // input columns i_start + dilation*(k+1-kernel_size) + t, plus the bias.
  // input has in_channels rows and holds the history the taps reach back to
  // (i_start >= dilation*(kernel_size-1)); output has out_channels rows.
  // Nothing else of output is touched. Allocates nothing.
  void process(const Eigen::MatrixXf& input, Eigen::MatrixXf& output, std::int64_t i_start, std::int64_t ncols,
               std::int64_t j_start) const;

  long get_in_channels() const { return _weights.empty() ? 0 : _weights[0].cols(); }
  long get_out_channels() const { return _weights.empty() ? 0 : _weights[0].rows(); }
  long get_kernel_size() const { return static_cast<long>(_weights.size()); }
  int get_dilation() const { return _dilation; }
  // Number of values set_weights_ reads: count_weights of its sizes.
  std::int64_t get_num_weights() const;
  // Values a convolution of these sizes reads (saturating on overflow).
  static std::uint64_t count_weights(std::uint64_t in_channels, std::uint64_t out_channels, std::uint64_t kernel_size,
                                     bool bias);
  // The taps side by side, out_channels x (kernel_size * in_channels), tap 0
  // first; and the bias (empty without one).
  const Eigen::MatrixXf& get_fused_weights() const { return _fused; }
  const Eigen::VectorXf& get_bias() const { return _bias; }

protected:
  std::vector<Eigen::MatrixXf> _weights;
  Eigen::VectorXf _bias;
  int _dilation = 1;
  // The taps side by side (out x kernel_size*in, tap 0 first), so that a
  // block is one product with the stacked shifted input columns.
  Eigen::MatrixXf _fused;
  // Where each tap reads its columns; filled by process (one thread at a time
  // runs a model).
  mutable std::vector<ColumnSegment> _segments;
};

namespace wavenet {

// The dilated convolution inside a WaveNet layer.
class DilatedConv : public Conv1D {};

}  // namespace wavenet

}  // namespace nam
