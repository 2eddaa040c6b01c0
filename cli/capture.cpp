#include "cli/capture.h"

#include <CLI/CLI.hpp>

namespace ombrel::cli {

std::string analysisText(const AnalysisOptions& options) {
  if (options.compensateDc && options.settle) return "refined analysis (--refine)";
  return describeOptions(options) + " analysis";
}

void addAnalysisOptionFlags(CLI::App& command, AnalysisOptions& options) {
  // The two corrections are offered together: each alone raises the error of
  // some captures (the excitation's start transient and the DC filter's low
  // cut partly cancel), while the pair lowers it for every model measured.
  command.add_flag_callback(
      "--refine", [&options] { options.compensateDc = options.settle = true; },
      "refined capture: divide the analysis's own 50 Hz DC filter out of the measured response and play one "
      "period of the excitation before the measured one");
}

}  // namespace ombrel::cli
