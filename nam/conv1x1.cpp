/*
 * Applies one weight matrix, plus an optional bias, to every sample column. process_into does the
 * work on caller-supplied memory, and process_ is the same product aimed at _output.
 * SetMaxBufferSize must therefore precede process_, while process_into needs only the weights.
 */
#include "nam/conv1x1.h"

#include "nam/block_product.h"
#include "nam/model_limits.h"

#include <cassert>

namespace nam {

Conv1x1::Conv1x1(int in_channels, int out_channels, bool bias)
    : _weight(out_channels, in_channels), _bias(bias ? out_channels : 0), _do_bias(bias) {}

std::uint64_t Conv1x1::count_weights(std::uint64_t in_channels, std::uint64_t out_channels, bool bias) {
  return limits::add(limits::mul(out_channels, in_channels), bias ? out_channels : 0);
}

std::int64_t Conv1x1::get_num_weights() const {
  return static_cast<std::int64_t>(
      count_weights(static_cast<std::uint64_t>(_weight.cols()), static_cast<std::uint64_t>(_weight.rows()), _do_bias));
}

void Conv1x1::set_weights_(WeightCursor& weights) {
  weights.read_exactly(static_cast<std::uint64_t>(get_num_weights()), [&](WeightCursor& w) {
    // Values arrive row by row but Eigen stores columns contiguously, so they are placed one at a
    // time rather than copied as a block.
    if (_weight.rows() >= 1 && _weight.cols() >= 1)
      for (long i = 0; i < _weight.rows(); ++i)
        for (long j = 0; j < _weight.cols(); ++j) _weight(i, j) = w.next();
    if (_do_bias)
      for (long i = 0; i < _bias.size(); ++i) _bias(i) = w.next();
  });
}

void Conv1x1::SetMaxBufferSize(int max_buffer_size) { _output.resize(_weight.rows(), max_buffer_size); }

void Conv1x1::process_into(const Eigen::Ref<const Eigen::MatrixXf>& input, int num_frames, float* out, long out_stride,
                           const float* addend, long addend_stride) const {
  assert(input.rows() == _weight.cols() && input.cols() >= num_frames);
  if (num_frames < 1) return;
  // The stride is taken separately from the row count because input may be a few rows of a taller
  // matrix: 3 rows out of 8 give rows 3 and stride 8.
  const ColumnSegment segment{input.data(), input.rows(), input.outerStride()};
  multiply_columns(_weight.data(), _weight.rows(), &segment, 1, _do_bias ? _bias.data() : nullptr, addend,
                   addend_stride, out, out_stride, num_frames);
}

void Conv1x1::process_(const Eigen::Ref<const Eigen::MatrixXf>& input, int num_frames) {
  // A larger num_frames would write past the end of _output.
  assert(num_frames <= _output.cols());
  process_into(input, num_frames, _output.data(), _output.rows());
}

}  // namespace nam
