// The capture's analysis options as command-line flags.
#pragma once

#include "analysis/analysis.h"
#include "capture/capture.h"

namespace CLI {
class App;
}  // namespace CLI

namespace ombrel::cli {

// The options as the tool's messages and records name them.
using capture::describeOptions;

// Adds --refine (both analysis options) to a command.
void addAnalysisOptionFlags(CLI::App& command, AnalysisOptions& options);

}  // namespace ombrel::cli
