// A picture of one measurement: the magnitudes of g1, g2 and g1 * g2 against
// the measured small-signal response, and the tone levels. Drawn with PLplot
// through its cairo driver into PNG or SVG.
#pragma once

#include "analysis/analysis.h"
#include "capture/capture.h"
#include "nam/get_dsp.h"

#include <string>

namespace ombrel::cli {

inline constexpr int kPlotWidth = 1200;
inline constexpr int kPlotHeight = 900;

struct PlotInput {
  std::string modelPath;
  const nam::dspData* record = nullptr;
  double rate = 48000.0;
  const capture::Capture* capture = nullptr;  // with the options that made it
  const AnalysisIntermediates* intermediates = nullptr;
  const capture::Capture* start = nullptr;  // a fit's start, drawn dotted beside the fitted filters
};

// The PLplot device for `file` by its ending, .png or .svg in any case
// ("pngcairo", "svgcairo"). Throws UsageError for another ending (or none).
const char* plotDevice(const std::string& file);

// Draws into `file` (kPlotWidth x kPlotHeight; PNG or SVG by the name's
// ending, through a temporary file). Throws UsageError for another ending
// and CliFailure for a file that cannot be written.
void writePlot(const std::string& file, const PlotInput& input);

}  // namespace ombrel::cli
