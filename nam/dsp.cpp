#include "nam/dsp.h"

#include "nam/kernels/dispatch.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace nam {

// ---------------------------------------------------------------- DSP

DSP::DSP(double model_sample_rate) : _model_sample_rate(model_sample_rate) {}

void DSP::prewarm() {
  if (_max_buffer_size == 0) SetMaxBufferSize(4096);
  const int samples = PrewarmSamples();
  if (samples <= 0) return;
  const int block = _max_buffer_size > 1 ? _max_buffer_size : 1;
  std::vector<float> input(static_cast<std::size_t>(block), 0.0f);
  std::vector<float> output(static_cast<std::size_t>(block), 0.0f);
  // Full blocks only: ceil(samples / block) calls. The model may have
  // written to the input array, so it is cleared before every call.
  for (long long fed = 0; fed < samples; fed += block) {
    std::fill(input.begin(), input.end(), 0.0f);
    process(input.data(), output.data(), block);
  }
}

void DSP::process(float* input, float* output, int num_frames) {
  for (int i = 0; i < num_frames; ++i) output[i] = input[i];
}

void DSP::Reset(double sample_rate, int max_buffer_size) {
  _host_sample_rate = sample_rate;
  _host_rate_set = true;
  SetMaxBufferSize(max_buffer_size);
  prewarm();
}

void DSP::SetMaxBufferSize(int max_buffer_size) { _max_buffer_size = max_buffer_size; }

void DSP::SetLoudness(double loudness) {
  _loudness = loudness;
  _has_loudness = true;
}

void DSP::SetInputLevel(float level_dbu) {
  _input_level_dbu = level_dbu;
  _input_level_known = true;
}

void DSP::SetOutputLevel(float level_dbu) {
  _output_level_dbu = level_dbu;
  _output_level_known = true;
}

// ---------------------------------------------------------------- Buffer

namespace {

// Room for 32 blocks of history per receptive-field sample. Negative fields
// never reach here from a file (the factory rejects them); a subclass
// passing one is a programming error.
std::size_t initial_history_size(int receptive_field) {
  if (receptive_field < 0) throw std::invalid_argument("Buffer: negative receptive field");
  return 32 * static_cast<std::size_t>(receptive_field);
}

}  // namespace

Buffer::Buffer(int receptive_field, double model_sample_rate)
    : DSP(model_sample_rate),
      _receptive_field(receptive_field),
      _history_pos(receptive_field),
      _history(initial_history_size(receptive_field), 0.0f) {}

void Buffer::_update_buffers_(float* input, int num_frames) {
  if (num_frames < 0) return;
  const std::int64_t need = static_cast<std::int64_t>(_receptive_field) + 32 * static_cast<std::int64_t>(num_frames);
  if (static_cast<std::int64_t>(_history.size()) < need) {
    std::int64_t size = 2;
    while (size < need) size *= 2;
    _history.assign(static_cast<std::size_t>(size), 0.0f);
  }
  if (_history_pos + num_frames > static_cast<std::int64_t>(_history.size())) _rewind_buffers_();
  std::copy(input, input + num_frames, _history.begin() + _history_pos);
}

void Buffer::_rewind_buffers_() {
  if (_receptive_field < 1) {
    _history_pos = _receptive_field;
    return;
  }
  // Source lies after the destination, so a forward copy is safe even when
  // the ranges overlap.
  const auto first = _history.begin() + (_history_pos - _receptive_field);
  std::copy(first, first + _receptive_field, _history.begin());
  _history_pos = _receptive_field;
}

// ---------------------------------------------------------------- Linear

namespace {

// Checked before the Buffer part sizes its history from receptive_field.
int checked_receptive_field(int receptive_field, bool bias, const std::vector<float>& weights) {
  const std::int64_t expected = static_cast<std::int64_t>(receptive_field) + (bias ? 1 : 0);
  if (static_cast<std::int64_t>(weights.size()) != expected)
    throw std::runtime_error("Params vector does not match expected size based on architecture parameters");
  if (receptive_field < 0 || receptive_field > Linear::kMaxReceptiveField)
    throw std::runtime_error("Linear receptive_field " + std::to_string(receptive_field) +
                             " is outside the supported range 0 to " + std::to_string(Linear::kMaxReceptiveField));
  return receptive_field;
}

}  // namespace

Linear::Linear(int receptive_field, bool bias, const std::vector<float>& weights, double model_sample_rate)
    : Buffer(checked_receptive_field(receptive_field, bias, weights), model_sample_rate),
      _weight(receptive_field),
      _bias(0.0f) {
  // The checked count above is exactly what is read here.
  WeightCursor it(weights);
  for (int j = receptive_field - 1; j >= 0; --j) _weight(j) = it.next();
  if (bias) _bias = it.next();
  it.expect_end();
}

void Linear::process(float* input, float* output, int num_frames) {
  if (num_frames <= 0) return;
  _update_buffers_(input, num_frames);
  // Output i is the dot product of _weight with the history window ending at
  // the current sample (window + i), summed in tap order.
  const float* window = _history.data() + (_history_pos - _receptive_field + 1);
  kernels::active().fir(window, _weight.data(), _receptive_field, _bias, output, num_frames);
  _history_pos += num_frames;
}

}  // namespace nam
