// The flow of one measurement: the excitation pass, the three stages, the
// result filters, and what a run delivers when a routine could not run.
#include "analysis/analysis.h"

#include "analysis/dc_remover.h"
#include "analysis/filter_synthesis.h"
#include "analysis/tone_tests.h"
#include "analysis/transfer_function.h"
#include "spectral/scratch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <utility>

namespace ombrel {
namespace {

WorkAreas* takeWorkAreas(std::unique_ptr<WorkAreas>& owner) {
  owner = takeScratchObject<WorkAreas>();
  if (!owner) throw std::bad_alloc();
  return owner.get();
}

// The model's static output offset: its output for one sample of silence,
// taken right after the prewarm the model was prepared with. Only a finite,
// nonzero value counts (a -0.0 would flip the sign of zero outputs, a NaN
// would make every sample NaN); without a model it is 0.
float staticOffset(nam::DSP* model) {
  if (model == nullptr) return 0.0f;
  float silence = 0.0f;
  float output = 0.0f;
  model->process(&silence, &output, 1);
  return std::isfinite(output) && output != 0.0f ? output : 0.0f;
}

// BLA_x through the model, the static offset taken off, DC removed from an
// all-zero state. With `settle` one period is played (and filtered, the
// remover's state carried) before the measured one, so the measured period
// holds no start transient. The engine's process takes a non-const input
// pointer but only reads it.
void excitationPass(nam::DSP* model, WorkAreas& a, bool settle) {
  float* excitation = const_cast<float*>(BLA_x);
  std::fill(std::begin(a.dcState), std::end(a.dcState), 0.0f);
  if (settle) {
    if (model != nullptr) model->process(excitation, a.output, kExcitationLength);
    removeOffset(a.output, kExcitationLength, a.outputOffset);
    removeDc(a.output, kExcitationLength, a.dcState);
  }
  if (model != nullptr) model->process(excitation, a.output, kExcitationLength);
  removeOffset(a.output, kExcitationLength, a.outputOffset);
  removeDc(a.output, kExcitationLength, a.dcState);
}

void writeToStandardError(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

void copyFound(const WorkAreas& a, AnalysisIntermediates& found) {
  std::copy(std::begin(a.responseDb), std::end(a.responseDb), found.responseDb.begin());
  std::copy(std::begin(a.smoothed), std::end(a.smoothed), found.smoothed.begin());
  std::copy(std::begin(a.toneLevels), std::end(a.toneLevels), found.toneLevels.begin());
  std::copy(std::begin(a.toneLevelsThird), std::end(a.toneLevelsThird), found.toneLevelsThird.begin());
  std::copy(std::begin(a.g1GainsDb), std::end(a.g1GainsDb), found.g1GainsDb.begin());
  std::copy(std::begin(a.d1), std::end(a.d1), found.d1.begin());
  std::copy(std::begin(a.d2), std::end(a.d2), found.d2.begin());
  found.outputOffset = a.outputOffset;
}

}  // namespace

Analysis::Analysis() : areas_(takeWorkAreas(owned_)), diagnostics_(writeToStandardError) {}
Analysis::Analysis(WorkAreas& areas) : areas_(&areas), diagnostics_(writeToStandardError) {}
Analysis::~Analysis() = default;

void Analysis::setDiagnostics(DiagnosticsSink sink) { diagnostics_ = std::move(sink); }

bool Analysis::run(nam::DSP* model, const AnalysisOptions& options, AnalysisIntermediates* intermediates) {
  WorkAreas& a = *areas_;
  a.outputOffset = staticOffset(model);
  excitationPass(model, a, options.settle);

  // The stage that could not run, if any; the stages after it are skipped.
  const char* failedStage = nullptr;
  if (!transferFunctionStage(a, options.compensateDc)) {
    failedStage = "transfer-function";
  } else if (!toneTestStage(model, a, options.compensateDc)) {
    failedStage = "tone-test";
  } else if (!filterCurveStage(a)) {
    failedStage = "filter-synthesis";
  }

  if (failedStage == nullptr) {
    fillResultFilters(a);
  } else {
    // What the host gets for a model without a valid measurement, rather
    // than whatever the responses held from an earlier run.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::fill(std::begin(a.firG1), std::end(a.firG1), nan);
    std::fill(std::begin(a.firG2), std::end(a.firG2), nan);
    // Written into a buffer of its own: this path runs short of memory.
    char line[128];
    const int length = std::snprintf(
        line, sizeof line, "ombrel: the %s stage of the analysis had no memory for its scratch; the filters are NaN",
        failedStage);
    if (diagnostics_) diagnostics_(std::string_view(line, static_cast<std::size_t>(length)));
  }
  if (intermediates != nullptr) copyFound(a, *intermediates);
  return failedStage == nullptr;
}

std::span<const float, kFirLength> Analysis::firG1() const { return std::span<const float, kFirLength>(areas_->firG1); }
std::span<const float, kFirLength> Analysis::firG2() const { return std::span<const float, kFirLength>(areas_->firG2); }

}  // namespace ombrel
