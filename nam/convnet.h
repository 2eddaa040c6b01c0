// ConvNet: a chain of two-tap dilated convolution blocks, each with a bias or
// a batch normalisation folded into a per-channel scale and offset, then an
// activation, and a linear head that reduces the last block's channels to one
// output sample.
//
// The input history is the base's _history; every block's input history is
// one matrix whose columns line up with the positions of _history.
// Threads: one thread at a time builds or runs a model.
#pragma once

#include "nam/activations.h"
#include "nam/conv1d.h"
#include "nam/dsp.h"

#include <Eigen/Dense>

#include <cstdint>
#include <string>
#include <vector>

namespace nam::convnet {

class ConvNetBlock {
public:
  // Sizes the block, reads its weights (taps, then the bias or the five
  // batch-normalisation groups: means, variances, weights, biases, epsilon;
  // count_weights values in all) and looks up its activation. The caller has
  // checked the activation name; a cursor holding too few values raises.
  void set_weights_(int in_channels, int out_channels, int dilation, bool batchnorm, const std::string& activation,
                    WeightCursor& weights);
  // Output columns [start, start + ncols) from the input columns and the
  // dilation's history before them.
  void process_(const Eigen::MatrixXf& input, Eigen::MatrixXf& output, std::int64_t start, std::int64_t ncols) const;

  long get_out_channels() const { return _conv.get_out_channels(); }
  int get_dilation() const { return _conv.get_dilation(); }
  const Eigen::VectorXf& get_bn_scale() const { return _bn_scale; }
  const Eigen::VectorXf& get_bn_offset() const { return _bn_offset; }

  // Values a block of these sizes reads (saturating on overflow).
  static std::uint64_t count_weights(std::uint64_t in_channels, std::uint64_t out_channels, bool batchnorm);

private:
  Conv1D _conv;
  Eigen::VectorXf _bn_scale;
  Eigen::VectorXf _bn_offset;
  bool _batchnorm = false;
  activations::Activation* _activation = nullptr;
};

class ConvNet : public Buffer {
public:
  // Checks the configuration (channels at least 1, at least one dilation,
  // every dilation at least 1, a registered activation, bounded buffers and
  // prewarm) and the exact weight count before anything is allocated; raises
  // "Didn't touch all the weights when initializing ConvNet" for a count
  // that does not match.
  ConvNet(int channels, const std::vector<int>& dilations, bool batchnorm, const std::string& activation,
          const std::vector<float>& weights, double model_sample_rate);

  // Values a ConvNet of this configuration reads: its blocks, then the head's
  // channels weights and bias (saturating on overflow).
  static std::uint64_t count_weights(std::uint64_t channels, std::uint64_t blocks, bool batchnorm);

  void process(float* input, float* output, int num_frames) override;
  // 1 plus the sum of the dilations.
  int PrewarmSamples() override { return _prewarm_samples; }

  const std::vector<ConvNetBlock>& get_blocks() const { return _blocks; }
  int get_receptive_field() const { return _receptive_field; }

protected:
  void _update_buffers_(float* input, int num_frames) override;
  void _rewind_buffers_() override;

private:
  std::vector<ConvNetBlock> _blocks;
  std::vector<Eigen::MatrixXf> _block_outputs;
  Eigen::VectorXf _head_weight;
  float _head_bias = 0.0f;
  int _prewarm_samples = 0;
};

}  // namespace nam::convnet
