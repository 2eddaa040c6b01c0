/*
 * Runs a stack of LSTM cells over a block of samples and reads one output per sample off the last
 * cell through a linear head. Construction counts the weights with saturating arithmetic, checks
 * sizes and limits, and only then lets one cursor fill the cells in stack order, with the head
 * last. Each cell owns its state and lends the active kernel raw pointers to it, so the state
 * carries over from call to call. Prewarming drives the same processing path with silence, and
 * compares or restores that state through the cells' save and load methods.
 */
#include "nam/lstm.h"

#include "nam/architectures.h"
#include "nam/kernels/dispatch.h"
#include "nam/model_limits.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace nam::lstm {

std::uint64_t LSTMCell::count_weights(std::uint64_t input_size, std::uint64_t hidden_size) {
  using limits::add;
  using limits::mul;
  // With I = 1 and H = 16 there are 64 gate rows: 64 * 17 = 1088 matrix values, 64 biases and 32
  // initial state values, 1184 in all.
  const std::uint64_t rows = mul(4, hidden_size);
  return add(mul(rows, add(input_size, hidden_size)), add(rows, mul(2, hidden_size)));
}

LSTMCell::LSTMCell(int input_size, int hidden_size, WeightCursor& weights)
    : _weight(4 * hidden_size, input_size + hidden_size),
      _bias(4 * hidden_size),
      _input_hidden(input_size + hidden_size),
      _gates(5 * hidden_size + input_size),
      _cell(hidden_size),
      _input_size(input_size) {
  const std::uint64_t count =
      count_weights(static_cast<std::uint64_t>(input_size), static_cast<std::uint64_t>(hidden_size));
  weights.read_exactly(count, [&](WeightCursor& w) {
    // Eigen stores this matrix column by column while the weights come row by row, so they are
    // placed one at a time; a block copy would scramble them.
    for (long i = 0; i < _weight.rows(); ++i)
      for (long j = 0; j < _weight.cols(); ++j) _weight(i, j) = w.next();
    for (long i = 0; i < _bias.size(); ++i) _bias(i) = w.next();
    _input_hidden.head(input_size).setZero();
    for (long i = 0; i < hidden_size; ++i) _input_hidden(input_size + i) = w.next();
    for (long i = 0; i < hidden_size; ++i) _cell(i) = w.next();
  });
  // The kernel takes the sigmoid gates' rows (input, forget, output) halved,
  // exactly: it computes their sigmoid as 0.5 + 0.5 tanh(x / 2).
  const long h = hidden_size;
  // Rows 2h to 3h are left out because the cell candidate is not a sigmoid gate. With h = 16, rows
  // 0 to 31 and 48 to 63 are halved and 32 to 47 stay as read.
  for (long rows : {0L, h, 3 * h}) {
    _weight.middleRows(rows, h) *= 0.5f;
    _bias.segment(rows, h) *= 0.5f;
  }
}

void LSTMCell::process_(const float* x) {
  // The input sits directly in front of the hidden state, so the I + H weight columns line up with
  // one contiguous vector.
  for (long i = 0; i < _input_size; ++i) _input_hidden(i) = x[i];
  kernels::active().lstm_step(
      {_weight.data(), _bias.data(), _input_hidden.data(), _gates.data(), _cell.data(), _input_size, _cell.size()});
}

void LSTMCell::process_steps(const float* inputs, long input_stride, long steps, float* hidden_out, long hidden_stride,
                             const float* head, float head_bias, float* outputs) {
  kernels::LstmStep step{_weight.data(), _bias.data(), _input_hidden.data(), _gates.data(),
                         _cell.data(),   _input_size,  _cell.size()};
  step.steps = steps;
  step.inputs = inputs;
  step.input_stride = input_stride;
  step.hidden_out = hidden_out;
  step.hidden_stride = hidden_stride;
  step.head = head;
  step.head_bias = head_bias;
  step.outputs = outputs;
  kernels::active().lstm_step(step);
}

// Writes the hidden state to the first H floats and the cell state to the next H, skipping the
// input part of _input_hidden, which is no memory between samples. load_state relies on this same
// layout.
void LSTMCell::save_state(float* state) const {
  const long h = _cell.size();
  std::memcpy(state, _input_hidden.data() + _input_size, sizeof(float) * static_cast<std::size_t>(h));
  std::memcpy(state + h, _cell.data(), sizeof(float) * static_cast<std::size_t>(h));
}

void LSTMCell::load_state(const float* state) {
  const long h = _cell.size();
  std::memcpy(_input_hidden.data() + _input_size, state, sizeof(float) * static_cast<std::size_t>(h));
  std::memcpy(_cell.data(), state + h, sizeof(float) * static_cast<std::size_t>(h));
}

namespace {

int prewarm_samples_for(double model_sample_rate) {
  const double half = std::trunc(model_sample_rate / 2.0);
  // The comparisons are false for NaN, which therefore gives 1 as well.
  if (!(half >= 1.0)) return 1;
  // The bound is applied before the cast because converting a double outside int's range is
  // undefined. A rate of 48000 gives 24000, while 1e15 gives 1048576.
  if (half >= static_cast<double>(limits::kMaxPrewarmSamples)) return static_cast<int>(limits::kMaxPrewarmSamples);
  return static_cast<int>(half);
}

}  // namespace

std::uint64_t LSTM::count_weights(std::uint64_t num_layers, std::uint64_t input_size, std::uint64_t hidden_size) {
  using limits::add;
  using limits::mul;
  // The head takes H + 1 values. Only the first cell reads input_size inputs; later ones read H.
  // Two cells with input size 1 and H = 16 need 17 + 1184 + 2144 = 3345. The test on num_layers
  // also keeps num_layers - 1 from wrapping around.
  std::uint64_t total = add(hidden_size, 1);
  if (num_layers > 0) {
    total = add(total, LSTMCell::count_weights(input_size, hidden_size));
    total = add(total, mul(num_layers - 1, LSTMCell::count_weights(hidden_size, hidden_size)));
  }
  return total;
}

LSTM::LSTM(int num_layers, int input_size, int hidden_size, const std::vector<float>& weights, double model_sample_rate)
    : DSP(model_sample_rate), _head_bias(0.0f), _prewarm_samples(prewarm_samples_for(model_sample_rate)) {
  // This must come before the conversion to unsigned below, where a negative size would turn into
  // a huge one.
  limits::check_at_least("LSTM hidden_size", hidden_size, 1);
  if (num_layers >= 1 && input_size != 1)
    throw std::runtime_error("LSTM input_size must be 1 (got " + std::to_string(input_size) + ")");

  const std::uint64_t h = static_cast<std::uint64_t>(hidden_size);
  const std::uint64_t cells = num_layers >= 1 ? static_cast<std::uint64_t>(num_layers) : 0;
  const std::uint64_t needed = count_weights(cells, static_cast<std::uint64_t>(input_size), h);
  if (needed > weights.size())
    throw std::runtime_error("Weight mismatch: provided " + std::to_string(weights.size()) +
                             " weights, but the LSTM expects more.");
  // Weights plus each cell's state and scratch vectors (at most 9H, the
  // inputs of a cell being 1 or H), and a stack's two chunks.
  const std::uint64_t chunks = cells > 1 ? limits::mul(2 * kChunk, h) : 0;
  // For a cell with H inputs, the 9H is 2H for input and hidden state, 6H for the gates' scratch
  // and H for the cell state.
  limits::check_model_bytes(limits::add(limits::add(needed, limits::mul(cells, limits::mul(9, h))), chunks));
  limits::check_prewarm(static_cast<std::uint64_t>(_prewarm_samples), needed);

  // The count checked above is what the cells and the head read; values
  // after it are ignored.
  WeightCursor all(weights);
  all.read_exactly(needed, [&](WeightCursor& it) {
    _layers.reserve(cells);
    for (std::uint64_t l = 0; l < cells; ++l) _layers.emplace_back(l == 0 ? input_size : hidden_size, hidden_size, it);
    _head_weight.resize(hidden_size);
    for (long i = 0; i < hidden_size; ++i) _head_weight(i) = it.next();
    _head_bias = it.next();
  });
  _chunks.resize(static_cast<std::size_t>(chunks));
}

void LSTM::process(float* input, float* output, int num_frames) {
  if (_layers.empty()) {
    for (int t = 0; t < num_frames; ++t) output[t] = input[t];
    return;
  }
  if (_layers.size() == 1) {
    // A single cell reads the caller's samples and writes the outputs directly, so _chunks is
    // empty in this case.
    _layers[0].process_steps(input, 1, num_frames, nullptr, 0, _head_weight.data(), _head_bias, output);
    return;
  }
  // A chunk at a time through the stack: each cell's hidden states are the
  // next cell's inputs.
  const long h = _head_weight.size();
  float* const chunk[2] = {_chunks.data(), _chunks.data() + static_cast<std::size_t>(kChunk * h)};
  for (int t = 0; t < num_frames; t += kChunk) {
    // 150 frames run as pieces of 64, 64 and 22. Going cell by cell within a piece matches going
    // sample by sample, since a cell needs only its own past and the hidden states of the cell
    // before it.
    const int n = num_frames - t < kChunk ? num_frames - t : kChunk;
    _layers[0].process_steps(input + t, 1, n, chunk[0], h, nullptr, 0.0f, nullptr);
    const std::size_t last = _layers.size() - 1;
    // The two buffers swap roles at each cell. With four cells, cell 0 fills chunk 0, cell 1 reads
    // it and fills chunk 1, cell 2 fills chunk 0 again, and the last cell reads chunk (3 - 1) % 2
    // = 0.
    for (std::size_t l = 1; l < last; ++l)
      _layers[l].process_steps(chunk[(l - 1) % 2], h, n, chunk[l % 2], h, nullptr, 0.0f, nullptr);
    _layers[last].process_steps(chunk[(last - 1) % 2], h, n, nullptr, 0, _head_weight.data(), _head_bias, output + t);
  }
}

void LSTM::prewarm() {
  if (_max_buffer_size == 0) SetMaxBufferSize(4096);
  const long long samples = PrewarmSamples();
  if (samples <= 0 || _layers.empty()) return;
  const long long block = _max_buffer_size > 1 ? _max_buffer_size : 1;
  // Rounds up to whole blocks: 24000 samples with a block of 4096 give 6 * 4096 = 24576 steps.
  const long long steps = (samples + block - 1) / block * block;
  const std::size_t per_cell = 2 * static_cast<std::size_t>(_layers[0].get_cell_state().size());
  const std::size_t size = per_cell * _layers.size();
  const std::size_t bytes = sizeof(float) * size;
  auto save = [&](std::vector<float>& to) {
    for (std::size_t l = 0; l < _layers.size(); ++l) _layers[l].save_state(to.data() + l * per_cell);
  };
  auto silent_sample = [&] {
    float silence = 0.0f, output = 0.0f;
    process(&silence, &output, 1);
  };
  // A cycle is found as Brent finds one: `mark` is the state at the last
  // power of two of samples since the previous mark, and a cycle of
  // `length` samples shows as the state coming back to it.
  std::vector<float> previous(size), state(size), mark(size), least(size);
  save(previous);
  mark = previous;
  long long power = 1, length = 0;
  bool looking = true;
  for (long long n = 0; n < steps; ++n) {
    silent_sample();
    save(state);
    // The input is the same at each step, so an unchanged state stays unchanged. Comparing bytes
    // instead of floats tells -0 from +0 and lets a state stuck at the same NaN bits count as
    // settled.
    if (std::memcmp(state.data(), previous.data(), bytes) == 0) return;
    ++length;
    if (looking && std::memcmp(state.data(), mark.data(), bytes) == 0) {
      // So far n + 1 samples have been fed and the extra round feeds length - 1 more, so the total
      // of n + length stays within the prewarm's steps.
      if (n + length < steps) {
        least = state;
        // The current state is the first candidate, so length - 1 further samples visit the rest
        // of the cycle. The cells then stand elsewhere in it, which is why the least state has to
        // be loaded back.
        for (long long i = 1; i < length; ++i) {
          silent_sample();
          save(state);
          if (std::memcmp(state.data(), least.data(), bytes) < 0) least = state;
        }
        for (std::size_t l = 0; l < _layers.size(); ++l) _layers[l].load_state(least.data() + l * per_cell);
        return;
      }
      // Another round does not fit, so the remaining samples are simply fed.
      looking = false;
    }
    // The mark moves after 1, 3, 7, 15 samples and so on. A cycle of 5 states entered by sample 7
    // is found at sample 12, since the earlier spans of 1, 2 and 4 are too short to show it.
    if (length == power) {
      mark = state;
      power *= 2;
      length = 0;
    }
    std::swap(previous, state);
  }
}

}  // namespace nam::lstm

namespace nam {

std::unique_ptr<DSP> build_lstm(const LSTMConfig& config, const std::vector<float>& weights, double model_sample_rate) {
  return std::make_unique<lstm::LSTM>(config.num_layers, config.input_size, config.hidden_size, weights,
                                      model_sample_rate);
}

}  // namespace nam
