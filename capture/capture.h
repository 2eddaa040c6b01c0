// A capture: the two result filters of one measurement of a model, in time
// order, with the analysis options that made them.
#pragma once

#include "analysis/analysis.h"
#include "capture/model.h"

#include <span>
#include <string>
#include <vector>

namespace ombrel::capture {

struct Capture {
  std::vector<float> g1;  // before the hard limit, sample 0 first
  std::vector<float> g2;  // after the hard limit, sample 0 first
  AnalysisOptions options;
};

// The filters of the host's event form (reversed time order) in time order.
Capture captureFromFir(std::span<const float> firG1, std::span<const float> firG2, const AnalysisOptions& options = {});

// Taps in time order back in the host's event form (the last entry holds
// sample 0).
std::vector<float> firFromTaps(std::span<const float> taps);

// Measures a prepared model with an analysis object and returns its capture;
// `intermediates`, when given, receives what the stages found. The model is
// prepared again afterwards, so its next use starts from its prewarmed state.
Capture measure(PreparedModel& model, const AnalysisOptions& options = {},
                AnalysisIntermediates* intermediates = nullptr);

// The options as text for messages and file records, e.g. "default" or
// "compensate-dc,settle".
std::string describeOptions(const AnalysisOptions& options);

}  // namespace ombrel::capture
