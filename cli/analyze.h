// The measurement behind `ombrel analyze` and the batch worker: the result
// event as the host receives it, and what the impulse responses, the plot
// and the summary need besides.
#pragma once

#include "analysis/analysis.h"
#include "capture/capture.h"
#include "capture/fit.h"
#include "cli/fit.h"
#include "host/value.h"
#include "nam/get_dsp.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrel::cli {

struct AnalyzeRequest {
  std::string model;
  AnalysisOptions analysis;
  bool intermediates = false;  // the plot needs them
  bool record = false;         // the model file's record (IRs and summary need its rate and facts)
};

struct AnalyzeOutcome {
  // {"g1", "g2", "factor", "key", "type"}, as the host receives it.
  host::Value event;
  // The event's filters as the single-precision values the analysis made,
  // reversed time order.
  std::vector<float> firG1, firG2;
  std::optional<AnalysisIntermediates> intermediates;
  std::optional<nam::dspData> record;
  double rate = 48000.0;  // the model's rate, 48 kHz when the file names none
  double seconds = 0.0;   // wall time of the measurement
};

// No result event within the time limit. The plugin's worker may still be
// running the model: a program that gets this should end without waiting
// for it (std::_Exit), since ending normally waits for the worker.
struct AnalysisTimedOut : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// With the default options the event comes from the plugin, driven as a
// host drives it; intermediates, when asked for, come from a second run of
// an analysis object on a freshly loaded model (the same measurement, bit
// for bit). With other options the host's path cannot apply them: one
// analysis object measures the model and the event is built in the same
// form. Throws CliFailure when the model cannot be loaded or measured or
// its capture is not finite (the message names the model's path), and AnalysisTimedOut when the plugin gives no result
// in time (the plugin is then left running, never destroyed).
AnalyzeOutcome analyzeModel(const AnalyzeRequest& request);

// Fits `start` (the outcome's capture, with its analysis options) to the
// model at `modelPath` and puts the fitted filters into the outcome, its
// event keeping its form; returns the fit's report. A progress line goes
// to a terminal when `progress` is set.
capture::FitReport fitOutcome(AnalyzeOutcome& outcome, const std::string& modelPath, const capture::Capture& start,
                              const FitFlags& flags, bool progress);

// The gains taken out of g1 and g2 to bring each to a peak of 1, in dB.
struct ImpulseResponseGains {
  double g1Db = 0.0, g2Db = 0.0;
};

// g1.wav and g2.wav in `dir`: mono 32-bit float at the model's rate, taps
// in time order. With `normalize` each is scaled to a peak of 1.0 and the
// gains removed are written to gains.json beside them ({"g1_db": ..,
// "g2_db": ..}) and returned.
std::optional<ImpulseResponseGains> writeImpulseResponses(const std::filesystem::path& dir,
                                                          const AnalyzeOutcome& outcome, bool normalize = false);

// The event as one line of JSON.
std::string eventLine(const AnalyzeOutcome& outcome);

}  // namespace ombrel::cli
