// Model base classes of the neural engine.
//
// Every model is a nam::DSP: it turns a block of float input samples into a
// block of output samples of the same length and keeps whatever history it
// needs between blocks. Lifecycle: construct, prewarm (by the factory),
// Reset (by the load controller), then any number of process calls.
// A model has no lock: one thread at a time calls it.
#pragma once

#include "nam/weight_cursor.h"

#include <Eigen/Dense>

#include <cstdint>
#include <vector>

namespace nam {

class DSP {
public:
  // model_sample_rate: the model file's "sample_rate", -1.0 when it has none.
  explicit DSP(double model_sample_rate);
  virtual ~DSP() = default;
  DSP(const DSP&) = delete;
  DSP& operator=(const DSP&) = delete;

  // Runs PrewarmSamples() frames of silence through the model in full blocks
  // of _max_buffer_size frames; sets the block size to 4096 first if none was
  // announced yet.
  virtual void prewarm();
  // Reads num_frames samples from input, writes num_frames to output.
  // 0 <= num_frames <= _max_buffer_size once that is set; a negative count
  // does nothing. The base copies.
  virtual void process(float* input, float* output, int num_frames);
  // Records the host sample rate, announces the block size, prewarms again.
  virtual void Reset(double sample_rate, int max_buffer_size);
  // Silent frames prewarm must feed; the base needs none.
  virtual int PrewarmSamples() { return 0; }
  // Largest block a caller will pass to process. Overriders store it too.
  virtual void SetMaxBufferSize(int max_buffer_size);

  double GetModelSampleRate() const { return _model_sample_rate; }
  bool IsHostRateSet() const { return _host_rate_set; }
  double GetHostSampleRate() const { return _host_sample_rate; }
  int GetMaxBufferSize() const { return _max_buffer_size; }

  // Metadata carried for callers; process applies none of it.
  bool HasLoudness() const { return _has_loudness; }
  double GetLoudness() const { return _loudness; }
  void SetLoudness(double loudness);
  bool HasInputLevel() const { return _input_level_known; }
  float GetInputLevel() const { return _input_level_dbu; }
  void SetInputLevel(float level_dbu);
  bool HasOutputLevel() const { return _output_level_known; }
  float GetOutputLevel() const { return _output_level_dbu; }
  void SetOutputLevel(float level_dbu);

protected:
  bool _has_loudness = false;
  double _loudness = 0.0;
  double _model_sample_rate;
  bool _host_rate_set = false;
  double _host_sample_rate = -1.0;
  int _max_buffer_size = 0;
  bool _input_level_known = false;
  float _input_level_dbu = 0.0f;
  bool _output_level_known = false;
  float _output_level_dbu = 0.0f;
};

// A model whose output depends on a fixed window of past input. Keeps a
// contiguous history: between blocks, _history[_history_pos - _receptive_field
// .. _history_pos - 1] holds the last _receptive_field inputs in time order.
class Buffer : public DSP {
public:
  // Starts with 32 * receptive_field samples of silence. A negative field
  // throws std::invalid_argument.
  Buffer(int receptive_field, double model_sample_rate);

protected:
  // Makes room for num_frames new samples (growing, which clears the
  // history, or rewinding) and copies them in at _history_pos. The caller's
  // process advances _history_pos afterwards. A negative count does nothing.
  virtual void _update_buffers_(float* input, int num_frames);
  // Moves the last _receptive_field samples to the front of _history.
  virtual void _rewind_buffers_();

  int _receptive_field;
  std::int64_t _history_pos;
  std::vector<float> _history;
};

// FIR filter with optional bias. The file lists taps newest-first; _weight
// stores them oldest-first.
class Linear : public Buffer {
public:
  // Largest receptive field accepted: its history alone is 32 times this
  // many floats, and every output costs one multiply per tap.
  static constexpr int kMaxReceptiveField = 65536;

  // weights: receptive_field taps (newest first), then the bias when bias is
  // true. Throws std::runtime_error on a wrong weight count or a receptive
  // field outside 0..kMaxReceptiveField, before anything is allocated.
  Linear(int receptive_field, bool bias, const std::vector<float>& weights, double model_sample_rate);
  // num_frames <= 0 does nothing. input and output may be the same array.
  void process(float* input, float* output, int num_frames) override;

protected:
  Eigen::VectorXf _weight;
  float _bias;
};

}  // namespace nam
