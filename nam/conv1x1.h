// Pointwise convolution: a per-sample linear map from in_channels to
// out_channels, with an optional bias, into a preallocated output matrix.
#pragma once

#include "nam/dsp.h"

#include <Eigen/Dense>

#include <cstdint>

namespace nam {

class Conv1x1 {
public:
  // _weight is out_channels x in_channels; the bias exists only when bias.
  Conv1x1(int in_channels, int out_channels, bool bias);

  // Reads _weight row by row, then the bias when enabled: get_num_weights()
  // values. Raises when the cursor holds fewer.
  void set_weights_(WeightCursor& weights);
  // Sizes _output to out_channels x max_buffer_size (contents undefined).
  void SetMaxBufferSize(int max_buffer_size);
  // First num_frames columns of _output = _weight * input + bias. input has
  // in_channels rows and at least num_frames columns (any column stride, so
  // a block of rows can be read in place); num_frames <= the max buffer size.
  void process_(const Eigen::Ref<const Eigen::MatrixXf>& input, int num_frames);
  // Writes _weight * input (+ bias) (+ addend) straight into num_frames
  // columns of out, without going through _output. Same shapes as process_;
  // addend, when given, has out_channels rows and is added element-wise.
  void process_into(const Eigen::Ref<const Eigen::MatrixXf>& input, int num_frames, float* out, long out_stride,
                    const float* addend = nullptr, long addend_stride = 0) const;

  // Only the first num_frames columns of the last process_ are valid.
  const Eigen::MatrixXf& get_output() const { return _output; }
  long get_in_channels() const { return _weight.cols(); }
  long get_out_channels() const { return _weight.rows(); }
  bool has_bias() const { return _do_bias; }
  const Eigen::MatrixXf& get_weight() const { return _weight; }
  // Empty without a bias.
  const Eigen::VectorXf& get_bias() const { return _bias; }
  // Number of values set_weights_ reads: count_weights of its sizes.
  std::int64_t get_num_weights() const;
  // Values a pointwise convolution of these sizes reads (saturating on
  // overflow).
  static std::uint64_t count_weights(std::uint64_t in_channels, std::uint64_t out_channels, bool bias);

protected:
  Eigen::MatrixXf _weight;
  Eigen::VectorXf _bias;
  Eigen::MatrixXf _output;
  bool _do_bias;
};

}  // namespace nam
