// The fit's flags for the tool's commands (--fit, --fit-start,
// --fit-material) and the steps every command takes with them: the start's
// analysis options, the fit with a progress line on a terminal, and the
// fitted filters put into a result event.
#pragma once

#include "analysis/analysis.h"
#include "capture/fit.h"
#include "host/value.h"

#include <string>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace ombrel::cli {

struct FitFlags {
  bool fit = false;
  std::string start = "refined";      // or "default": the analysis the fit starts from
  std::vector<std::string> material;  // recordings to fit on instead of the built-in material
};

// Adds --fit, --fit-start and --fit-material to a command.
void addFitFlags(CLI::App& command, FitFlags& flags);

// The analysis options the start is measured with: with --fit, the refined
// analysis unless --fit-start default; without --fit, `given` unchanged.
AnalysisOptions startOptions(const FitFlags& flags, const AnalysisOptions& given);

// Fits `start` to `model` on the flags' material (the recordings, read as
// evaluate reads them, or the built-in material), with a progress line on
// standard error when it is a terminal and `progress` is set. Throws
// CliFailure for a recording that cannot be used.
capture::FitResult runFit(capture::PreparedModel& model, const capture::Capture& start, const FitFlags& flags,
                          bool progress);

// The event (a map with "g1" and "g2") with its filters replaced by the
// capture's, in the event's order.
host::Value withFilters(const host::Value& event, const capture::Capture& capture);

// serve --fit: a protocol line that carries a result event
// ({"event": {"g1", "g2", "key", ...}}) with its filters replaced by those of
// the fit of the model at "key", which the event's filters start; every
// other line as it is. A model that cannot be fitted leaves the event as
// it is, with a line on standard error.
std::string fittedEventLine(const std::string& line, const FitFlags& flags, const AnalysisOptions& analysis);

}  // namespace ombrel::cli
