// A model prepared the way the analysis needs it, its capture (the two
// result filters in time order), and the capture's stand-in for the model:
// g1, a hard limit at +-1, then g2.
#pragma once

#include "analysis/analysis.h"
#include "nam/dsp.h"
#include "nam/get_dsp.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace ombrel::cli {

// Rate a model's filters and signals are at: the file's "sample_rate", or
// 48 kHz when the file names none.
double modelRate(const nam::DSP& model);

// Throws CliFailure unless `rate` is a sound file's kind of rate (1 kHz to
// 768 kHz), which the impulse responses, the program material and the plot
// need; `what` names the use.
void checkAudioRate(double rate, const std::string& what);

struct LoadedModel {
  nam::dspData record;
  std::unique_ptr<nam::DSP> dsp;
  double rate = 48000.0;
};

// Loads a model file and prepares it for blocks of up to kMaxAnalysisBlock
// frames at its own rate. Throws what the loader throws.
LoadedModel loadModel(const std::string& path);

// The two filters of a capture, sample 0 first.
struct Capture {
  std::vector<float> g1;
  std::vector<float> g2;
};

// The filters of the host's event form (reversed time order) in time order.
Capture captureFromFir(std::span<const float> firG1, std::span<const float> firG2);

// Measures a prepared model with an analysis object and returns its capture;
// `intermediates`, when given, receives what the stages found. The model is
// reset again afterwards, so its next use starts from its prewarmed state.
Capture measure(LoadedModel& model, const AnalysisOptions& options, AnalysisIntermediates* intermediates = nullptr);

// Adds --refine (both analysis options) to a command.
void addAnalysisOptionFlags(CLI::App& command, AnalysisOptions& options);
// The options as text for messages and file records, e.g. "default" or
// "compensate-dc,settle".
std::string describeOptions(const AnalysisOptions& options);

// Causal FIR filter by FFT overlap-save on chunks of up to a power of two
// at least as long as the filter: no latency, any block length per call.
class FirFilter {
public:
  explicit FirFilter(std::span<const float> taps);
  void process(const float* input, float* output, std::size_t frames);
  // Forgets the input history (silence before the next sample).
  void reset();

private:
  void processChunk(const float* input, float* output, std::size_t frames);

  std::size_t taps_;
  std::size_t chunk_;  // largest chunk one transform handles
  int points_;         // transform size, 2 * chunk_
  std::vector<float> twiddles_;
  std::vector<float> response_;  // transform of the zero-padded taps, interleaved complex
  std::vector<float> history_;   // last taps_ - 1 inputs, oldest first
  std::vector<float> work_;
  std::vector<float> spectrum_;
};

// The capture's stand-in: g1, then a hard limit at +-1, then g2.
class StandIn {
public:
  explicit StandIn(const Capture& capture);
  void process(const float* input, float* output, std::size_t frames);
  void reset();

private:
  FirFilter g1_;
  FirFilter g2_;
  std::vector<float> between_;
};

}  // namespace ombrel::cli
