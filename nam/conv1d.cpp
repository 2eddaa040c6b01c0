/*
 * Runs a dilated convolution as one matrix product per block of samples. set_size shapes the taps
 * and bias, set_weights_ fills them and copies the taps into _fused, and process multiplies _fused
 * by input columns shifted for each tap. The calls must come in that order, since process reads
 * _fused and never _weights.
 */
#include "nam/conv1d.h"

#include "nam/block_product.h"
#include "nam/model_limits.h"

#include <cassert>

namespace nam {

void Conv1D::set_size(int in_channels, int out_channels, int kernel_size, bool do_bias, int dilation) {
  _weights.assign(static_cast<std::size_t>(kernel_size < 0 ? 0 : kernel_size),
                  Eigen::MatrixXf(out_channels, in_channels));
  _bias.resize(do_bias ? out_channels : 0);
  _dilation = dilation;
  _fused.resize(out_channels, static_cast<Eigen::Index>(_weights.size()) * in_channels);
  _segments.resize(_weights.size());
}

std::uint64_t Conv1D::count_weights(std::uint64_t in_channels, std::uint64_t out_channels, std::uint64_t kernel_size,
                                    bool bias) {
  using limits::add;
  using limits::mul;
  // For 2 inputs, 3 outputs, 2 taps and a bias: 2 * 3 * 2 + 3 = 15.
  return add(mul(mul(kernel_size, out_channels), in_channels), bias ? out_channels : 0);
}

std::int64_t Conv1D::get_num_weights() const {
  return static_cast<std::int64_t>(count_weights(static_cast<std::uint64_t>(get_in_channels()),
                                                 static_cast<std::uint64_t>(get_out_channels()),
                                                 static_cast<std::uint64_t>(get_kernel_size()), _bias.size() > 0));
}

void Conv1D::set_weights_(WeightCursor& weights) {
  const long in = get_in_channels(), out = get_out_channels(), kernel = get_kernel_size();
  weights.read_exactly(static_cast<std::uint64_t>(get_num_weights()), [&](WeightCursor& w) {
    if (!_weights.empty())
      for (long i = 0; i < out; ++i)
        for (long j = 0; j < in; ++j)
          for (long k = 0; k < kernel; ++k) _weights[k](i, j) = w.next();
    for (long i = 0; i < _bias.size(); ++i) _bias(i) = w.next();
  });
  // Tap k fills columns k * in to k * in + in - 1, the same order in which process lists its
  // segments. Skipping this copy would leave process running on stale weights.
  for (long k = 0; k < kernel; ++k) _fused.middleCols(k * in, in) = _weights[k];
}

void Conv1D::process(const Eigen::MatrixXf& input, Eigen::MatrixXf& output, std::int64_t i_start, std::int64_t ncols,
                     std::int64_t j_start) const {
  const long kernel = get_kernel_size();
  if (kernel < 1 || ncols < 1) return;
  assert(i_start - static_cast<std::int64_t>(_dilation) * (kernel - 1) >= 0);
  assert(input.rows() == get_in_channels() && output.rows() == get_out_channels());
  const long stride = input.rows();
  for (long k = 0; k < kernel; ++k) {
    // The last tap reads the current column and earlier taps look back: with 3 taps and dilation 4
    // the offsets are -8, -4 and 0.
    const std::int64_t offset = static_cast<std::int64_t>(_dilation) * (k + 1 - kernel);
    // Points into input without copying, so a segment is valid only during this call.
    _segments[k] = {input.data() + (i_start + offset) * stride, stride, stride};
  }
  multiply_columns(_fused.data(), _fused.rows(), _segments.data(), static_cast<int>(kernel),
                   _bias.size() > 0 ? _bias.data() : nullptr, nullptr, 0, output.data() + j_start * output.rows(),
                   output.rows(), ncols);
}

}  // namespace nam
