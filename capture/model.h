// A model prepared the way the analysis, the stand-in's evaluation and the
// tools run it: at its own rate, for blocks of up to kMaxAnalysisBlock
// frames. A file that names no "sample_rate" is taken to be at 48 kHz.
#pragma once

#include "analysis/work_areas.h"
#include "nam/dsp.h"
#include "nam/get_dsp.h"

#include <memory>
#include <string>

namespace ombrel::capture {

// The rate of a model whose file names none.
inline constexpr double kDefaultModelRate = 48000.0;

// Rate a model's filters and signals are at: the file's "sample_rate", or
// kDefaultModelRate when the file names none.
double modelRate(const nam::DSP& model);

// Prepares `model` at modelRate(model) for blocks of up to
// kMaxAnalysisBlock frames (Reset, which prewarms it); returns that rate.
double prepareModel(nam::DSP& model);

// Throws std::invalid_argument unless `rate` is a sound file's kind of rate
// (1 kHz to 768 kHz), which the impulse responses, the program material
// and the plot need; `what` names the use.
void checkAudioRate(double rate, const std::string& what);

struct PreparedModel {
  nam::dspData record;
  std::unique_ptr<nam::DSP> dsp;
  double rate = kDefaultModelRate;
  // The model's static offset: its output for one sample of silence right
  // after it was first prepared (the bias of a last layer, or a state that
  // settles away from zero).
  float staticOffset = 0.0f;
};

// Loads a model file, prepares it (prepareModel), takes its static offset
// and prepares it again. Throws what the loader throws.
//
// Preparing again does not clear every model's state: a model that needs
// no prewarm (a Linear) keeps the inputs of its last run in its history.
// The static offset is therefore taken on the fresh model, before any run.
PreparedModel loadModel(const std::string& path);

// The model in the state loadModel leaves it in, for one run of several
// that must each start from that state: a reset alone does not bring a
// model back to it (a Linear keeps the inputs of its last run in its
// history, an LSTM the state it ran into). A new instance built from the
// model's record, or, for a model that holds no record (one put together by
// hand), the model itself, reset. Throws what the factory throws.
class PreparedRun {
public:
  explicit PreparedRun(PreparedModel& model);
  nam::DSP& dsp() { return *dsp_; }

private:
  std::unique_ptr<nam::DSP> fresh_;
  nam::DSP* dsp_;
};

// The instance PreparedRun makes, from a record, with the static offset
// it takes on the way (when staticOffset is not null); its Linear history
// is grown to the largest block, so that blocks of any sizes after it give
// the samples of one whole run. Throws what the factory throws.
std::unique_ptr<nam::DSP> instanceFromRecord(const nam::dspData& record, float* staticOffset = nullptr);

// Sets model.staticOffset from a model freshly prepared (before any run) and
// prepares it again; for a PreparedModel put together by hand.
void takeStaticOffset(PreparedModel& model);

}  // namespace ombrel::capture
