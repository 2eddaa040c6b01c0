// The capture's analysis options as command-line flags.
#pragma once

#include "analysis/analysis.h"
#include "capture/capture.h"

#include <string>

namespace CLI {
class App;
}  // namespace CLI

namespace ombrel::cli {

// The options as the tool's messages and records name them.
using capture::describeOptions;

// The analysis as a person reads it in a summary or a picture: "refined
// analysis (--refine)" for the options --refine sets, otherwise
// describeOptions(options) + " analysis" ("default analysis").
std::string analysisText(const AnalysisOptions& options);

// Adds --refine (both analysis options) to a command.
void addAnalysisOptionFlags(CLI::App& command, AnalysisOptions& options);

}  // namespace ombrel::cli
