// WaveNet: stacks of dilated-convolution layers with residual connections and
// a summed head path, followed by a scalar output scale. The model input is
// both the first layer array's input and the condition every layer mixes in.
//
// Signal matrices have one row per channel and one column per sample.
// Threads: one thread at a time builds or runs a model.
#pragma once

#include "nam/activations.h"
#include "nam/block_product.h"
#include "nam/conv1d.h"
#include "nam/conv1x1.h"
#include "nam/dsp.h"
#include "nam/model_config.h"

#include <Eigen/Dense>

#include <cstdint>
#include <string>
#include <vector>

namespace nam::wavenet {

// Columns of history a layer buffer holds beyond its R - 1 history columns;
// also the largest block LayerArray::process_ handles in one go (WaveNet's
// process splits longer blocks). Small enough that the buffers of a large
// model stay in the last-level cache and touch few pages, which keeps the
// speed where other processes share that cache (the large WaveNet's stream
// runs a few percent faster on a busy machine than with 4096 columns; a
// rewind then copies the history every 2304 samples, a small cost beside
// the layers' products), large enough that the products run over long
// stretches. Three runs of the layer arrays' columns.
inline constexpr long kLayerBufferColumns = 2304;

// One layer: dilated convolution plus condition mix, activation (gated: the
// activation of the top half times the sigmoid of the bottom half), head
// accumulation and residual mix.
class Layer {
public:
  // The activation must be registered (the WaveNet constructor checks).
  Layer(int condition_size, int channels, int kernel_size, int dilation, const std::string& activation, bool gated);

  // Convolution taps and bias, condition mix, residual mix with its bias:
  // count_weights values. Raises when the cursor holds fewer.
  void set_weights_(WeightCursor& weights);
  // Sizes the gated halves (where needed) for blocks of up to
  // max_buffer_size columns.
  void SetMaxBufferSize(int max_buffer_size);
  // For t < ncols: reads input columns i_start+t and its history, condition
  // column first+t; adds the layer's top activations to head_inputs column
  // first+t; writes output column j_start+t = input column i_start+t plus the
  // residual mix. z is scratch of get_conv_out_channels() x ncols floats (the
  // pre-activations, then the activations); ncols <= the run length the
  // layer was sized for.
  void process_(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, Eigen::MatrixXf& head_inputs,
                Eigen::MatrixXf& output, std::int64_t i_start, std::int64_t j_start, long first, long ncols, float* z);

  long get_channels() const { return _residual_mix.get_out_channels(); }
  long get_kernel_size() const { return _conv.get_kernel_size(); }
  int get_dilation() const { return _conv.get_dilation(); }
  long get_conv_out_channels() const { return _conv.get_out_channels(); }
  // Values set_weights_ reads.
  std::int64_t get_num_weights() const;
  // Values a layer of these sizes reads (saturating on overflow).
  static std::uint64_t count_weights(std::uint64_t condition_size, std::uint64_t channels, std::uint64_t kernel_size,
                                     bool gated);

private:
  DilatedConv _conv;
  Conv1x1 _condition_mix;
  Conv1x1 _residual_mix;
  // Gated layers whose activation the product cannot apply: the top and
  // bottom halves of the activations, channels rows each; the top becomes the gated
  // product.
  Eigen::MatrixXf _gate_top;
  Eigen::MatrixXf _gate_bottom;
  activations::Activation* _activation;
  bool _gated;
  // The convolution's taps and the condition mix side by side, so that both
  // are one product: conv out x (kernel_size*channels + condition_size).
  Eigen::MatrixXf _conv_condition;
  Eigen::VectorXf _conv_bias;
  // Where the taps and the condition read their columns (kernel_size + 1).
  std::vector<ColumnSegment> _segments;
};

class LayerArray {
public:
  // The WaveNet constructor has checked the parameters.
  LayerArray(int input_size, int condition_size, int head_size, int channels, int kernel_size,
             const std::vector<int>& dilations, const std::string& activation, bool gated, bool head_bias);

  // The rechannel, every layer in order, then the head rechannel.
  void set_weights_(WeightCursor& weights);
  void SetMaxBufferSize(int max_buffer_size);
  // Rewinds the layer buffers when num_frames more columns would not fit.
  void prepare_for_frames_(int num_frames);
  // Runs num_frames columns (at most kLayerBufferColumns): layer_inputs and
  // condition are read, head_inputs accumulated into, layer_outputs and
  // head_outputs written, all in their first num_frames columns.
  void process_(const Eigen::MatrixXf& layer_inputs, const Eigen::MatrixXf& condition, Eigen::MatrixXf& head_inputs,
                Eigen::MatrixXf& layer_outputs, Eigen::MatrixXf& head_outputs, int num_frames);
  // Runs one column as if every layer's input had held that column's value
  // for as long as the layer reaches back: before each layer runs, its
  // input column is copied into the history columns its taps read. With a
  // constant input this is the state a long enough run of it leaves, bit
  // for bit (every column is computed alike whatever its position).
  void settle_(const Eigen::MatrixXf& layer_inputs, const Eigen::MatrixXf& condition, Eigen::MatrixXf& head_inputs,
               Eigen::MatrixXf& layer_outputs, Eigen::MatrixXf& head_outputs);
  void advance_buffers_(int num_frames) { _buffer_start += num_frames; }
  // For a block of silence after the model has settled on silence: writes
  // the settled column (the one before the block) into the columns of the
  // block that later blocks read as history, which is what processing the
  // block would write there. The other columns of the block are never read.
  void hold_silence_(int num_frames);

  long get_channels() const { return _rechannel.get_out_channels(); }
  long get_head_size() const { return _head_rechannel.get_out_channels(); }
  // 1 plus the sum over the layers of (kernel_size - 1) * dilation.
  std::int64_t get_receptive_field() const { return _receptive_field; }
  std::int64_t get_buffer_start() const { return _buffer_start; }
  const std::vector<Layer>& get_layers() const { return _layers; }

  // Values an array of these parameters reads, computed without building it
  // (saturating on overflow).
  static std::uint64_t count_weights(const LayerArrayParams& params);
  static std::uint64_t count_receptive_field(const LayerArrayParams& params);

private:
  void _rewind_buffers_();
  void _run_(const Eigen::MatrixXf& layer_inputs, const Eigen::MatrixXf& condition, Eigen::MatrixXf& head_inputs,
             Eigen::MatrixXf& layer_outputs, Eigen::MatrixXf& head_outputs, int num_frames, bool settle);

  std::int64_t _buffer_start;
  Conv1x1 _rechannel;
  std::vector<Eigen::MatrixXf> _layer_buffers;
  std::vector<Layer> _layers;
  // The layers' pre-activations, then activations, of the current run of
  // columns (gated: in the first channels rows), shared by the layers, which
  // run one after another: the widest convolution's rows by a run's columns.
  Eigen::MatrixXf _activations;
  Conv1x1 _head_rechannel;
  std::int64_t _receptive_field;
};

class WaveNet : public DSP {
public:
  // Checks the configuration and the weight count, then builds and reads the
  // weights; raises the loading errors (nothing is allocated from the
  // configuration before it has been checked). The last weight is the head
  // scale; head_scale itself is overwritten by it.
  WaveNet(const std::vector<LayerArrayParams>& layer_array_params, float head_scale, bool with_head,
          const std::vector<float>& weights, double model_sample_rate);

  // Values a WaveNet of these layer arrays reads: each array's, then the head
  // scale (saturating on overflow).
  static std::uint64_t count_weights(const std::vector<LayerArrayParams>& layer_array_params);

  // Any num_frames up to the max buffer size; 0 or less does nothing.
  void process(float* input, float* output, int num_frames) override;
  int PrewarmSamples() override { return _prewarm_samples; }
  // Leaves the state that DSP::prewarm's silence leaves, bit for bit, but
  // computes one column instead of PrewarmSamples: the model's response to
  // silence is the same in every column once the silence is longer than
  // the receptive field, and every layer's is computed from its input's.
  // Nothing is computed when the model has already settled on silence.
  void prewarm() override;
  void SetMaxBufferSize(int max_buffer_size) override;

  const std::vector<LayerArray>& get_layer_arrays() const { return _layer_arrays; }
  float get_head_scale() const { return _head_scale; }

private:
  void process_piece_(const float* input, float* output, int num_frames);

  // Input samples equal to +0.0 up to the current one, counted up to the
  // model's receptive field (_prewarm_samples): from then on every layer
  // holds its response to silence, the same in every column, and a further
  // block of +0.0 produces that same state and _silent_output throughout.
  // Such blocks (the silence of a prewarm) are not computed. Columns are
  // computed alike whatever their position, so this changes no bit.
  std::int64_t _zeros_seen = 0;
  float _silent_output = 0.0f;

  Eigen::MatrixXf _condition;
  std::vector<LayerArray> _layer_arrays;
  std::vector<Eigen::MatrixXf> _array_outputs;
  std::vector<Eigen::MatrixXf> _head_buffers;
  float _head_scale;
  int _prewarm_samples = 0;
};

}  // namespace nam::wavenet
