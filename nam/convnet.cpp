#include "nam/convnet.h"

#include "nam/architectures.h"
#include "nam/block_product.h"
#include "nam/kernels/dispatch.h"
#include "nam/model_limits.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace nam::convnet {

// Two taps per input and output channel, then the bias, or the four
// batch-normalisation groups of out_channels values and the epsilon.
std::uint64_t ConvNetBlock::count_weights(std::uint64_t in_channels, std::uint64_t out_channels, bool batchnorm) {
  using limits::add;
  using limits::mul;
  const std::uint64_t conv = Conv1D::count_weights(in_channels, out_channels, 2, !batchnorm);
  return add(conv, batchnorm ? add(mul(4, out_channels), 1) : 0);
}

void ConvNetBlock::set_weights_(int in_channels, int out_channels, int dilation, bool batchnorm,
                                const std::string& activation, WeightCursor& weights) {
  _batchnorm = batchnorm;
  _conv.set_size(in_channels, out_channels, 2, !batchnorm, dilation);
  const std::uint64_t count =
      count_weights(static_cast<std::uint64_t>(in_channels), static_cast<std::uint64_t>(out_channels), batchnorm);
  weights.read_exactly(count, [&](WeightCursor& w) {
    _conv.set_weights_(w);
    if (batchnorm) {
      Eigen::VectorXf mean(out_channels), variance(out_channels), weight(out_channels), bias(out_channels);
      for (Eigen::VectorXf* group : {&mean, &variance, &weight, &bias})
        for (long i = 0; i < out_channels; ++i) (*group)(i) = w.next();
      const float epsilon = w.next();
      _bn_scale.resize(out_channels);
      _bn_offset.resize(out_channels);
      for (long i = 0; i < out_channels; ++i) {
        _bn_scale(i) = weight(i) / std::sqrt(epsilon + variance(i));
        _bn_offset(i) = bias(i) - _bn_scale(i) * mean(i);
      }
    }
  });
  _activation = activations::Activation::get_activation(activation);
}

void ConvNetBlock::process_(const Eigen::MatrixXf& input, Eigen::MatrixXf& output, std::int64_t start,
                            std::int64_t ncols) const {
  _conv.process(input, output, start, ncols, start);
  auto columns = output.middleCols(start, ncols);
  if (_batchnorm)
    kernels::active().scale_offset(columns.data(), output.rows(), ncols, _bn_scale.data(), _bn_offset.data());
  _activation->apply(columns);
}

namespace {

// 1 plus the sum of the dilations (each at least 1, so no overflow goes
// unnoticed: the sum saturates).
std::uint64_t prewarm_samples(const std::vector<int>& dilations) {
  std::uint64_t prewarm = 1;
  for (int dilation : dilations) prewarm = limits::add(prewarm, static_cast<std::uint64_t>(dilation));
  return prewarm;
}

// Checks everything that would make the model ill-shaped, too large or
// short of weights, before the base allocates its history; returns the
// receptive field (the largest dilation).
int checked_receptive_field(int channels, const std::vector<int>& dilations, bool batchnorm,
                            const std::string& activation, std::size_t num_weights) {
  limits::check_at_least("ConvNet: channels", channels, 1);
  if (dilations.empty()) throw std::runtime_error("ConvNet: dilations must not be empty");
  for (int dilation : dilations) limits::check_at_least("ConvNet: dilation", dilation, 1);
  if (activations::Activation::get_activation(activation) == nullptr)
    throw std::runtime_error("ConvNet: unknown activation \"" + activation + "\"");

  const std::uint64_t c = static_cast<std::uint64_t>(channels);
  const std::uint64_t blocks = dilations.size();
  const std::uint64_t needed = ConvNet::count_weights(c, blocks, batchnorm);

  const int field = *std::max_element(dilations.begin(), dilations.end());
  const std::uint64_t prewarm = prewarm_samples(dilations);
  // The history grows to a power of two with room for 32 blocks; every block
  // output has as many columns.
  const std::uint64_t need =
      limits::add(static_cast<std::uint64_t>(field), limits::mul(32, limits::kBudgetBlockFrames));
  std::uint64_t history = 2;
  while (history < need) history *= 2;
  const std::uint64_t floats =
      limits::add(limits::mul(history, limits::add(1, limits::mul(blocks, c))), limits::mul(needed, 2));
  limits::check_model_bytes(floats);
  limits::check_prewarm(prewarm, needed);

  if (needed != num_weights) throw std::runtime_error("Didn't touch all the weights when initializing ConvNet");
  return field;
}

}  // namespace

std::uint64_t ConvNet::count_weights(std::uint64_t channels, std::uint64_t blocks, bool batchnorm) {
  using limits::add;
  using limits::mul;
  if (blocks == 0) return add(channels, 1);
  std::uint64_t total = ConvNetBlock::count_weights(1, channels, batchnorm);
  total = add(total, mul(blocks - 1, ConvNetBlock::count_weights(channels, channels, batchnorm)));
  return add(total, add(channels, 1));
}

ConvNet::ConvNet(int channels, const std::vector<int>& dilations, bool batchnorm, const std::string& activation,
                 const std::vector<float>& weights, double model_sample_rate)
    : Buffer(checked_receptive_field(channels, dilations, batchnorm, activation, weights.size()), model_sample_rate) {
  // The count checked above is what the blocks and the head read; the
  // cursor raises if they disagree.
  WeightCursor all(weights);
  all.read_exactly(
      count_weights(static_cast<std::uint64_t>(channels), dilations.size(), batchnorm), [&](WeightCursor& it) {
        _blocks.resize(dilations.size());
        for (std::size_t k = 0; k < dilations.size(); ++k)
          _blocks[k].set_weights_(k == 0 ? 1 : channels, channels, dilations[k], batchnorm, activation, it);
        _head_weight.resize(channels);
        for (long i = 0; i < channels; ++i) _head_weight(i) = it.next();
        _head_bias = it.next();
      });
  _block_outputs.resize(_blocks.size() + 1);
  std::fill(_history.begin(), _history.end(), 0.0f);
  // Bounded by the check above.
  _prewarm_samples = static_cast<int>(prewarm_samples(dilations));
}

void ConvNet::_update_buffers_(float* input, int num_frames) {
  Buffer::_update_buffers_(input, num_frames);
  const long length = static_cast<long>(_history.size());
  if (_block_outputs[0].rows() != 1 || _block_outputs[0].cols() != length) {
    _block_outputs[0].resize(1, length);
    _block_outputs[0].setZero();
  }
  for (std::size_t k = 1; k < _block_outputs.size(); ++k) {
    const long rows = _blocks[k - 1].get_out_channels();
    if (_block_outputs[k].rows() != rows || _block_outputs[k].cols() != length) {
      _block_outputs[k].resize(rows, length);
      _block_outputs[k].setZero();
    }
  }
}

void ConvNet::_rewind_buffers_() {
  // Each block's input history moves first: the base rewind changes
  // _history_pos. A block output that has not yet been sized to the history
  // (the history grew just before this rewind) is cleared anyway afterwards.
  for (std::size_t k = 0; k < _blocks.size(); ++k) {
    Eigen::MatrixXf& history = _block_outputs[k];
    const std::int64_t d = _blocks[k].get_dilation();
    if (history.cols() < _history_pos || history.rows() == 0) continue;
    std::memmove(history.data() + (_receptive_field - d) * history.rows(),
                 history.data() + (_history_pos - d) * history.rows(),
                 sizeof(float) * static_cast<std::size_t>(d * history.rows()));
  }
  Buffer::_rewind_buffers_();
}

void ConvNet::process(float* input, float* output, int num_frames) {
  if (num_frames < 1) return;
  _update_buffers_(input, num_frames);
  const std::int64_t start = _history_pos;
  std::copy(_history.begin() + start, _history.begin() + start + num_frames, _block_outputs[0].data() + start);
  for (std::size_t k = 0; k < _blocks.size(); ++k)
    _blocks[k].process_(_block_outputs[k], _block_outputs[k + 1], start, num_frames);
  // The head through the product kernel, which treats every column alike
  // (a library product may sum differently depending on alignment, and so
  // on how the signal was cut into blocks).
  const Eigen::MatrixXf& last = _block_outputs.back();
  const ColumnSegment segment{last.data() + start * last.rows(), last.rows(), last.rows()};
  multiply_columns(_head_weight.data(), 1, &segment, 1, &_head_bias, nullptr, 0, output, 1, num_frames);
  _history_pos += num_frames;
}

}  // namespace nam::convnet

namespace nam {

std::unique_ptr<DSP> build_convnet(const ConvNetConfig& config, const std::vector<float>& weights,
                                   double model_sample_rate) {
  return std::make_unique<convnet::ConvNet>(config.channels, config.dilations, config.batchnorm, config.activation,
                                            weights, model_sample_rate);
}

}  // namespace nam
