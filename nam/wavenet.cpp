#include "nam/wavenet.h"

#include "nam/architectures.h"
#include "nam/block_product.h"
#include "nam/kernels/dispatch.h"
#include "nam/model_limits.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace nam::wavenet {

namespace {

// Columns one layer handles before the next layer takes over. Every layer of
// an array runs over one such run of columns before the array moves on, so
// the activations and the freshly written buffer columns stay in the
// second-level cache. Layers are causal, so this order computes exactly what
// layer-by-layer over the whole block would. Long runs spread each
// product's setup (its segments, the tile's loops) over many columns: the
// large WaveNet runs about 10% faster with 384 columns than with 48, and a
// few percent faster again with 768, since each layer's activations, in one
// scratch matrix that every layer of the array shares, are read by the
// residual mix while they are in the first-level cache. A multiple of the
// product kernel's column tiles (6 and 12).
constexpr long kColumnsPerRun = 768;

}  // namespace

// --- Layer -------------------------------------------------------------------

Layer::Layer(int condition_size, int channels, int kernel_size, int dilation, const std::string& activation, bool gated)
    : _condition_mix(condition_size, gated ? 2 * channels : channels, false),
      _residual_mix(channels, channels, true),
      _activation(activations::Activation::get_activation(activation)),
      _gated(gated) {
  _conv.set_size(channels, gated ? 2 * channels : channels, kernel_size, true, dilation);
  _segments.resize(static_cast<std::size_t>(kernel_size) + 1);
}

std::uint64_t Layer::count_weights(std::uint64_t condition_size, std::uint64_t channels, std::uint64_t kernel_size,
                                   bool gated) {
  using limits::add;
  const std::uint64_t out = gated ? limits::mul(2, channels) : channels;
  return add(
      add(Conv1D::count_weights(channels, out, kernel_size, true), Conv1x1::count_weights(condition_size, out, false)),
      Conv1x1::count_weights(channels, channels, true));
}

std::int64_t Layer::get_num_weights() const {
  return static_cast<std::int64_t>(count_weights(static_cast<std::uint64_t>(_condition_mix.get_in_channels()),
                                                 static_cast<std::uint64_t>(get_channels()),
                                                 static_cast<std::uint64_t>(get_kernel_size()), _gated));
}

void Layer::set_weights_(WeightCursor& weights) {
  weights.read_exactly(static_cast<std::uint64_t>(get_num_weights()), [&](WeightCursor& w) {
    _conv.set_weights_(w);
    _condition_mix.set_weights_(w);
    _residual_mix.set_weights_(w);
  });
  // The convolution's taps and the condition mix side by side, one product.
  const Eigen::MatrixXf& taps = _conv.get_fused_weights();
  const long cond = _condition_mix.get_in_channels();
  _conv_condition.resize(taps.rows(), taps.cols() + cond);
  _conv_condition.leftCols(taps.cols()) = taps;
  _conv_condition.rightCols(cond) = _condition_mix.get_weight();
  _conv_bias = _conv.get_bias();
}

void Layer::SetMaxBufferSize(int max_buffer_size) {
  const long columns = std::min<long>(std::max(max_buffer_size, 1), kColumnsPerRun);
  if (_gated && _activation->epilogue_function() == kernels::ElementFunction::kNone) {
    _gate_top.resize(get_channels(), columns);
    _gate_bottom.resize(get_channels(), columns);
  }
}

void Layer::process_(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, Eigen::MatrixXf& head_inputs,
                     Eigen::MatrixXf& output, std::int64_t i_start, std::int64_t j_start, long first, long ncols,
                     float* z) {
  const long channels = get_channels();
  const long out = _conv.get_out_channels();
  const long kernel = _conv.get_kernel_size();
  const long dilation = _conv.get_dilation();

  // Dilated convolution and condition mix, one product over the taps'
  // shifted input columns and the condition column, into z.
  for (long k = 0; k < kernel; ++k) {
    const std::int64_t column = i_start + dilation * (k + 1 - kernel);
    _segments[k] = {input.data() + column * channels, channels, channels};
  }
  _segments[kernel] = {condition.data() + first * condition.rows(), condition.rows(), condition.rows()};
  // Where the layer's activation allows it, the product applies it (for a
  // gated layer, the activation of the top half times the sigmoid of the
  // bottom half) and adds the result into the head's inputs while its sums
  // are in registers; the activations are then z's first channels rows.
  // The residual mix of the activations then follows in the same call: the
  // output columns are the input columns plus the mix.
  float* head = head_inputs.data() + first * channels;
  float* layer_output = output.data() + j_start * channels;
  const float* layer_input = input.data() + i_start * channels;
  const kernels::ElementFunction fused = _activation->epilogue_function();
  if (fused != kernels::ElementFunction::kNone) {
    const ResidualMix mix{_residual_mix.get_weight().data(),
                          _residual_mix.has_bias() ? _residual_mix.get_bias().data() : nullptr,
                          layer_input,
                          channels,
                          layer_output,
                          channels};
    const Epilogue epilogue{fused, head, channels, _gated, &mix};
    multiply_columns(_conv_condition.data(), out, _segments.data(), static_cast<int>(kernel + 1), _conv_bias.data(),
                     nullptr, 0, z, out, ncols, &epilogue);
    return;
  }
  multiply_columns(_conv_condition.data(), out, _segments.data(), static_cast<int>(kernel + 1), _conv_bias.data(),
                   nullptr, 0, z, out, ncols, nullptr);

  // Otherwise the activations that go on to the head and the residual mix
  // are computed here: z itself, or for a gated layer the product of the
  // activated top half and the sigmoid of the bottom half. Gathering the
  // halves into their own contiguous runs lets each function run over all
  // columns at once.
  const float* activated = z;
  long activated_stride = out;
  if (!_gated) {
    _activation->apply(z, out * ncols);
  } else {
    float* top = _gate_top.data();
    float* bottom = _gate_bottom.data();
    for (long t = 0; t < ncols; ++t) {
      const float* column = z + t * out;
      std::copy(column, column + channels, top + t * channels);
      std::copy(column + channels, column + out, bottom + t * channels);
    }
    _activation->apply(top, channels * ncols);
    activations::SIGMOID.apply(bottom, channels * ncols);
    kernels::active().multiply(top, bottom, channels * ncols);
    activated = top;
    activated_stride = channels;
  }
  kernels::active().add(head, activated, channels * ncols);

  const Eigen::Map<const Eigen::MatrixXf, 0, Eigen::OuterStride<>> activations(activated, channels, ncols,
                                                                               Eigen::OuterStride<>(activated_stride));
  _residual_mix.process_into(activations, static_cast<int>(ncols), layer_output, channels, layer_input, channels);
}

// --- LayerArray --------------------------------------------------------------

std::uint64_t LayerArray::count_receptive_field(const LayerArrayParams& params) {
  std::uint64_t field = 1;
  for (int dilation : params.dilations)
    field = limits::add(
        field, limits::mul(static_cast<std::uint64_t>(params.kernel_size - 1), static_cast<std::uint64_t>(dilation)));
  return field;
}

std::uint64_t LayerArray::count_weights(const LayerArrayParams& p) {
  using limits::add;
  using limits::mul;
  const std::uint64_t channels = static_cast<std::uint64_t>(p.channels);
  const std::uint64_t layer = Layer::count_weights(static_cast<std::uint64_t>(p.condition_size), channels,
                                                   static_cast<std::uint64_t>(p.kernel_size), p.gated);
  std::uint64_t total = Conv1x1::count_weights(static_cast<std::uint64_t>(p.input_size), channels, false);
  total = add(total, mul(static_cast<std::uint64_t>(p.dilations.size()), layer));
  return add(total, Conv1x1::count_weights(channels, static_cast<std::uint64_t>(p.head_size), p.head_bias));
}

LayerArray::LayerArray(int input_size, int condition_size, int head_size, int channels, int kernel_size,
                       const std::vector<int>& dilations, const std::string& activation, bool gated, bool head_bias)
    : _buffer_start(0), _rechannel(input_size, channels, false), _head_rechannel(channels, head_size, head_bias) {
  _receptive_field = 1;
  for (int dilation : dilations) {
    _layers.emplace_back(condition_size, channels, kernel_size, dilation, activation, gated);
    _receptive_field += static_cast<std::int64_t>(kernel_size - 1) * dilation;
  }
  // Only the R - 1 history columns are read before being written, so only
  // they are cleared; the rest of each buffer is left to be written by the
  // first blocks (and its pages are not touched before then).
  for (std::size_t l = 0; l < dilations.size(); ++l) {
    _layer_buffers.emplace_back(channels, kLayerBufferColumns + _receptive_field - 1);
    _layer_buffers.back().leftCols(_receptive_field - 1).setZero();
  }
  _buffer_start = _receptive_field - 1;
}

void LayerArray::set_weights_(WeightCursor& weights) {
  _rechannel.set_weights_(weights);
  for (Layer& layer : _layers) layer.set_weights_(weights);
  _head_rechannel.set_weights_(weights);
}

void LayerArray::SetMaxBufferSize(int max_buffer_size) {
  long rows = 0;
  for (Layer& layer : _layers) {
    layer.SetMaxBufferSize(max_buffer_size);
    rows = std::max(rows, layer.get_conv_out_channels());
  }
  _activations.resize(rows, std::min<long>(std::max(max_buffer_size, 1), kColumnsPerRun));
}

void LayerArray::prepare_for_frames_(int num_frames) {
  const long columns = _layer_buffers.empty() ? 0 : _layer_buffers[0].cols();
  if (_buffer_start + num_frames > columns) _rewind_buffers_();
}

void LayerArray::_rewind_buffers_() {
  const std::int64_t history_end = _receptive_field - 1;
  for (std::size_t l = 0; l < _layers.size(); ++l) {
    const std::int64_t span = static_cast<std::int64_t>(_layers[l].get_kernel_size() - 1) * _layers[l].get_dilation();
    if (span > 0) {
      Eigen::MatrixXf& buffer = _layer_buffers[l];
      // Whole columns are contiguous; the ranges may overlap.
      std::memmove(buffer.data() + (history_end - span) * buffer.rows(),
                   buffer.data() + (_buffer_start - span) * buffer.rows(),
                   sizeof(float) * static_cast<std::size_t>(span * buffer.rows()));
    }
  }
  _buffer_start = history_end;
}

void LayerArray::hold_silence_(int num_frames) {
  const std::int64_t end = _buffer_start + num_frames;
  for (std::size_t l = 0; l < _layers.size(); ++l) {
    const std::int64_t span = static_cast<std::int64_t>(_layers[l].get_kernel_size() - 1) * _layers[l].get_dilation();
    if (span == 0) continue;
    Eigen::MatrixXf& buffer = _layer_buffers[l];
    const float* settled = buffer.data() + (_buffer_start - 1) * buffer.rows();
    for (std::int64_t column = std::max<std::int64_t>(end - span, _buffer_start); column < end; ++column)
      std::copy(settled, settled + buffer.rows(), buffer.data() + column * buffer.rows());
  }
}

void LayerArray::process_(const Eigen::MatrixXf& layer_inputs, const Eigen::MatrixXf& condition,
                          Eigen::MatrixXf& head_inputs, Eigen::MatrixXf& layer_outputs, Eigen::MatrixXf& head_outputs,
                          int num_frames) {
  _run_(layer_inputs, condition, head_inputs, layer_outputs, head_outputs, num_frames, false);
}

void LayerArray::settle_(const Eigen::MatrixXf& layer_inputs, const Eigen::MatrixXf& condition,
                         Eigen::MatrixXf& head_inputs, Eigen::MatrixXf& layer_outputs, Eigen::MatrixXf& head_outputs) {
  _run_(layer_inputs, condition, head_inputs, layer_outputs, head_outputs, 1, true);
}

void LayerArray::_run_(const Eigen::MatrixXf& layer_inputs, const Eigen::MatrixXf& condition,
                       Eigen::MatrixXf& head_inputs, Eigen::MatrixXf& layer_outputs, Eigen::MatrixXf& head_outputs,
                       int num_frames, bool settle) {
  const long channels = get_channels();
  const std::size_t last = _layers.size() - 1;
  for (long first = 0; first < num_frames; first += kColumnsPerRun) {
    const long ncols = std::min<long>(kColumnsPerRun, num_frames - first);
    const std::int64_t s = _buffer_start + first;
    _rechannel.process_into(layer_inputs.middleCols(first, ncols), static_cast<int>(ncols),
                            _layer_buffers[0].data() + s * channels, channels);
    for (std::size_t l = 0; l < _layers.size(); ++l) {
      Eigen::MatrixXf& output = l == last ? layer_outputs : _layer_buffers[l + 1];
      const std::int64_t j_start = l == last ? first : s;
      if (settle) {
        const std::int64_t span =
            static_cast<std::int64_t>(_layers[l].get_kernel_size() - 1) * _layers[l].get_dilation();
        float* buffer = _layer_buffers[l].data();
        for (std::int64_t column = s - span; column < s; ++column)
          std::copy(buffer + s * channels, buffer + (s + 1) * channels, buffer + column * channels);
      }
      _layers[l].process_(_layer_buffers[l], condition, head_inputs, output, s, j_start, first, ncols,
                          _activations.data());
    }
    _head_rechannel.process_into(head_inputs.middleCols(first, ncols), static_cast<int>(ncols),
                                 head_outputs.data() + first * head_outputs.rows(), head_outputs.rows());
  }
}

// --- WaveNet -----------------------------------------------------------------

namespace {

std::string array_prefix(std::size_t i) { return "WaveNet layer array " + std::to_string(i) + ": "; }

// The checks that building array i makes before the channel check against
// array i - 1: sizes that would make products ill-shaped, and the activation.
void check_array_shape(const LayerArrayParams& p, std::size_t i) {
  const std::string prefix = array_prefix(i);
  limits::check_at_least(prefix + "channels", p.channels, 1);
  limits::check_at_least(prefix + "head_size", p.head_size, 1);
  limits::check_at_least(prefix + "kernel_size", p.kernel_size, 1);
  if (p.condition_size != 1)
    throw std::runtime_error(prefix + "condition_size must be 1 (got " + std::to_string(p.condition_size) + ")");
  if (i == 0 && p.input_size != 1)
    throw std::runtime_error(prefix + "input_size must be 1 (got " + std::to_string(p.input_size) + ")");
  if (p.dilations.empty()) throw std::runtime_error(prefix + "dilations must not be empty");
  for (int dilation : p.dilations) limits::check_at_least(prefix + "dilation", dilation, 1);
  if (activations::Activation::get_activation(p.activation) == nullptr)
    throw std::runtime_error(prefix + "unknown activation \"" + p.activation + "\"");
}

}  // namespace

std::uint64_t WaveNet::count_weights(const std::vector<LayerArrayParams>& layer_array_params) {
  std::uint64_t total = 1;  // the head scale
  for (const LayerArrayParams& p : layer_array_params) total = limits::add(total, LayerArray::count_weights(p));
  return total;
}

WaveNet::WaveNet(const std::vector<LayerArrayParams>& layer_array_params, float head_scale, bool with_head,
                 const std::vector<float>& weights, double model_sample_rate)
    : DSP(model_sample_rate), _head_scale(head_scale) {
  if (with_head) throw std::runtime_error("Head not implemented!");
  if (layer_array_params.empty()) throw std::runtime_error("WaveNet needs at least one layer array");

  // Everything is checked and counted before anything is allocated, in the
  // order in which building the arrays would meet the faults.
  const std::uint64_t num_weights = count_weights(layer_array_params);
  std::uint64_t floats = 0;
  std::uint64_t prewarm = 1;
  const std::uint64_t block = limits::kBudgetBlockFrames;
  for (std::size_t i = 0; i < layer_array_params.size(); ++i) {
    const LayerArrayParams& p = layer_array_params[i];
    check_array_shape(p, i);
    if (i >= 1) {
      const LayerArrayParams& previous = layer_array_params[i - 1];
      if (p.channels != previous.head_size)
        throw std::runtime_error("channels of layer " + std::to_string(i) + " (" + std::to_string(p.channels) +
                                 ") doesn't match head_size of preceding layer (" + std::to_string(previous.head_size) +
                                 "!\n");
      if (p.input_size != previous.channels)
        throw std::runtime_error(array_prefix(i) + "input_size (" + std::to_string(p.input_size) +
                                 ") must equal the channels of layer array " + std::to_string(i - 1) + " (" +
                                 std::to_string(previous.channels) + ")");
    }
    const std::uint64_t array_weights = LayerArray::count_weights(p);
    const std::uint64_t field = LayerArray::count_receptive_field(p);
    const std::uint64_t channels = static_cast<std::uint64_t>(p.channels);
    const std::uint64_t layers = p.dilations.size();
    prewarm = limits::add(prewarm, field - 1);
    // Weights (as read, and two fused copies), layer buffers, per-block
    // matrices.
    floats = limits::add(floats, limits::mul(array_weights, 3));
    floats =
        limits::add(floats, limits::mul(limits::mul(layers, channels), limits::add(kLayerBufferColumns, field - 1)));
    // The shared activations and, per layer, the halves of a gated layer
    // whose activation the product cannot apply.
    floats =
        limits::add(floats, limits::mul(limits::mul(limits::add(layers, 1), limits::mul(channels, 2)), kColumnsPerRun));
    floats = limits::add(floats, limits::mul(block, limits::add(channels, static_cast<std::uint64_t>(p.head_size))));
  }
  floats = limits::add(floats, limits::mul(block, 1 + static_cast<std::uint64_t>(layer_array_params[0].channels)));
  limits::check_model_bytes(floats);
  limits::check_prewarm(prewarm, num_weights);

  if (num_weights > weights.size())
    throw std::runtime_error("Weight mismatch: provided " + std::to_string(weights.size()) +
                             " weights, but the model expects more.");
  if (num_weights < weights.size())
    throw std::runtime_error("Weight mismatch: assigned " + std::to_string(num_weights) + " weights, but " +
                             std::to_string(weights.size()) + " were provided.");

  for (std::size_t i = 0; i < layer_array_params.size(); ++i) {
    const LayerArrayParams& p = layer_array_params[i];
    _layer_arrays.emplace_back(p.input_size, p.condition_size, p.head_size, p.channels, p.kernel_size, p.dilations,
                               p.activation, p.gated, p.head_bias);
    _array_outputs.emplace_back(p.channels, 0);
    if (i == 0) _head_buffers.emplace_back(p.channels, 0);
    _head_buffers.emplace_back(p.head_size, 0);
  }
  // Each array reads exactly its share of the count checked above; the
  // cursor raises if a reader and its count disagree.
  WeightCursor it(weights);
  for (std::size_t i = 0; i < _layer_arrays.size(); ++i)
    it.read_exactly(LayerArray::count_weights(layer_array_params[i]),
                    [&](WeightCursor& part) { _layer_arrays[i].set_weights_(part); });
  _head_scale = it.next();
  it.expect_end();
  _prewarm_samples = static_cast<int>(prewarm);
}

void WaveNet::SetMaxBufferSize(int max_buffer_size) {
  DSP::SetMaxBufferSize(max_buffer_size);
  const long columns = std::min<long>(std::max(max_buffer_size, 0), kLayerBufferColumns);
  _condition.resize(1, columns);
  for (Eigen::MatrixXf& m : _array_outputs) m.resize(m.rows(), columns);
  for (Eigen::MatrixXf& m : _head_buffers) m.resize(m.rows(), columns);
  for (LayerArray& array : _layer_arrays) array.SetMaxBufferSize(max_buffer_size);
}

void WaveNet::prewarm() {
  if (_max_buffer_size == 0) SetMaxBufferSize(4096);
  if (_zeros_seen >= _prewarm_samples || _condition.cols() < 1) return;
  for (LayerArray& array : _layer_arrays) array.prepare_for_frames_(1);
  _condition(0, 0) = 0.0f;
  _head_buffers[0].col(0).setZero();
  for (std::size_t i = 0; i < _layer_arrays.size(); ++i) {
    const Eigen::MatrixXf& layer_inputs = i == 0 ? _condition : _array_outputs[i - 1];
    _layer_arrays[i].settle_(layer_inputs, _condition, _head_buffers[i], _array_outputs[i], _head_buffers[i + 1]);
  }
  _silent_output = _head_scale * _head_buffers.back()(0, 0);
  for (LayerArray& array : _layer_arrays) array.advance_buffers_(1);
  _zeros_seen = _prewarm_samples;
}

void WaveNet::process(float* input, float* output, int num_frames) {
  // Blocks longer than a layer buffer's room run as several pieces.
  for (long done = 0; done < num_frames;) {
    const int piece = static_cast<int>(std::min<long>(num_frames - done, _condition.cols()));
    if (piece < 1) return;
    process_piece_(input + done, output + done, piece);
    done += piece;
  }
}

void WaveNet::process_piece_(const float* input, float* output, int num_frames) {
  for (LayerArray& array : _layer_arrays) array.prepare_for_frames_(num_frames);
  // Leading +0.0 samples of this block (all of it when it is silent).
  int zeros = 0;
  while (zeros < num_frames && std::bit_cast<std::uint32_t>(input[zeros]) == 0) ++zeros;
  if (zeros == num_frames && _zeros_seen >= _prewarm_samples) {
    for (LayerArray& array : _layer_arrays) array.hold_silence_(num_frames);
    std::fill(output, output + num_frames, _silent_output);
    for (LayerArray& array : _layer_arrays) array.advance_buffers_(num_frames);
    return;
  }
  std::copy(input, input + num_frames, _condition.data());
  _head_buffers[0].leftCols(num_frames).setZero();
  for (std::size_t i = 0; i < _layer_arrays.size(); ++i) {
    const Eigen::MatrixXf& layer_inputs = i == 0 ? _condition : _array_outputs[i - 1];
    _layer_arrays[i].process_(layer_inputs, _condition, _head_buffers[i], _array_outputs[i], _head_buffers[i + 1],
                              num_frames);
  }
  const Eigen::MatrixXf& head = _head_buffers.back();
  for (int t = 0; t < num_frames; ++t) output[t] = _head_scale * head(0, t);
  for (LayerArray& array : _layer_arrays) array.advance_buffers_(num_frames);
  if (zeros == num_frames) {
    _zeros_seen = std::min<std::int64_t>(_zeros_seen + num_frames, _prewarm_samples);
  } else {
    int trailing = 0;
    while (trailing < num_frames && std::bit_cast<std::uint32_t>(input[num_frames - 1 - trailing]) == 0) ++trailing;
    _zeros_seen = trailing;
  }
  _silent_output = output[num_frames - 1];
}

}  // namespace nam::wavenet

namespace nam {

std::unique_ptr<DSP> build_wavenet(const WaveNetConfig& config, const std::vector<float>& weights,
                                   double model_sample_rate) {
  return std::make_unique<wavenet::WaveNet>(config.layers, config.head_scale, config.with_head, weights,
                                            model_sample_rate);
}

}  // namespace nam
