// LSTM: stacked long short-term memory cells run once per sample, then a
// linear readout of the last cell's hidden state. The model keeps no input
// history; its memory is each cell's hidden and cell state, whose starting
// values come from the weights.
//
// Threads: one thread at a time builds or runs a model.
#pragma once

#include "nam/dsp.h"

#include <Eigen/Dense>

#include <cstdint>
#include <vector>

namespace nam::lstm {

// H = hidden_size, I = input_size. Gate rows, H each: input, forget, cell
// candidate, output.
class LSTMCell {
public:
  // Reads _weight (4H rows of I + H values, row by row), _bias (4H), the
  // initial hidden state (H) and the initial cell state (H): count_weights
  // values. Raises when the cursor holds fewer.
  LSTMCell(int input_size, int hidden_size, WeightCursor& weights);

  // Advances the cell by one sample; x holds I floats. The gates' sigmoid is
  // computed as 0.5 + 0.5 tanh(x / 2), within 2.4e-7 absolute of 1 / (1 + e^-x).
  void process_(const float* x);
  // Advances the cell by `steps` samples, step t's I inputs at
  // inputs[t * input_stride]; each step as process_ computes it. When
  // hidden_out is not null, step t's hidden state goes to
  // hidden_out[t * hidden_stride]; when head is not null (H weights),
  // outputs[t] = head_bias + head . hidden state.
  void process_steps(const float* inputs, long input_stride, long steps, float* hidden_out, long hidden_stride,
                     const float* head, float head_bias, float* outputs);
  // The hidden state (H entries), valid until the next process_.
  Eigen::Ref<const Eigen::VectorXf> get_hidden_state() const {
    return _input_hidden.tail(_input_hidden.size() - _input_size);
  }
  const Eigen::VectorXf& get_cell_state() const { return _cell; }
  // The hidden and cell state (2H floats) copied to or from `state`.
  void save_state(float* state) const;
  void load_state(const float* state);

  // Values a cell of these sizes reads (saturating on overflow).
  static std::uint64_t count_weights(std::uint64_t input_size, std::uint64_t hidden_size);

private:
  Eigen::MatrixXf _weight;
  Eigen::VectorXf _bias;
  Eigen::VectorXf _input_hidden;
  // The step's scratch: the gates' sums and a second input and hidden vector.
  Eigen::VectorXf _gates;
  Eigen::VectorXf _cell;
  long _input_size;
};

class LSTM : public DSP {
public:
  // Checks the sizes (hidden_size at least 1; input_size 1 when there are
  // cells, since the model feeds one sample per step) and that the weights
  // hold every value the model reads; raises otherwise, before allocating.
  // Values after the head are ignored. num_layers below 1 means no cells.
  LSTM(int num_layers, int input_size, int hidden_size, const std::vector<float>& weights, double model_sample_rate);

  // Values an LSTM of these sizes reads: its cells, then the head's
  // hidden_size weights and bias (saturating on overflow). num_layers 0
  // means no cells.
  static std::uint64_t count_weights(std::uint64_t num_layers, std::uint64_t input_size, std::uint64_t hidden_size);

  void process(float* input, float* output, int num_frames) override;
  // Half the model sample rate, truncated, within [1, 2^20] (a NaN or
  // negative rate gives 1): a file's rate of 1e15 neither overflows the
  // conversion nor makes the prewarm run for hours.
  int PrewarmSamples() override { return _prewarm_samples; }
  // Feeds what DSP::prewarm feeds (whole blocks of silence covering
  // PrewarmSamples), but sample by sample, and stops where more silence
  // would change nothing or only go round again:
  // - at the first silent sample that leaves every cell's state unchanged,
  //   bit for bit: the state is then the one the whole prewarm would leave
  //   (and a second prewarm, by Reset, costs one sample);
  // - when the state comes back to one it had (rounding can make silence
  //   go round a cycle of states instead of settling): after one more round
  //   of the cycle the model takes the cycle's least state (by its bytes),
  //   which a prewarm from any point of the cycle ends in. A model that was
  //   prewarmed and then fed silence, and one that was not, then leave a
  //   prewarm in the same state.
  // A state that neither settles nor comes back (with a round that fits)
  // within the prewarm's samples is the whole prewarm's.
  void prewarm() override;

  const std::vector<LSTMCell>& get_layers() const { return _layers; }

  // Stacked cells run a chunk of this many samples through one cell after
  // another.
  static constexpr int kChunk = 64;

private:
  Eigen::VectorXf _head_weight;
  float _head_bias;
  std::vector<LSTMCell> _layers;
  // Two chunks' hidden states of a stack's cells, a cell's outputs the next
  // one's inputs.
  std::vector<float> _chunks;
  int _prewarm_samples;
};

}  // namespace nam::lstm
