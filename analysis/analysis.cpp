// The flow of one measurement: the excitation pass, the three stages, the
// result filters, and what a run delivers when a routine could not run.
#include "analysis/analysis.h"

#include "analysis/dc_remover.h"
#include "analysis/filter_synthesis.h"
#include "analysis/tone_tests.h"
#include "analysis/transfer_function.h"
#include "spectral/scratch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace ombrel {
namespace {

std::atomic<bool> runWithStageThread{true};
std::atomic<bool> runKeepingTones{false};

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

// Tone i's input and output buffers: consecutive tones alternate between
// the two pairs, the last one in a.tone and a.output.
float* toneBuffer(WorkAreas& a, int i) { return ((kToneCount - 1 - i) & 1) == 0 ? a.tone : a.otherTone; }
float* outputBuffer(WorkAreas& a, int i) { return ((kToneCount - 1 - i) & 1) == 0 ? a.output : a.otherOutput; }

// The second thread of a run with a model: everything of the transfer-function
// and tone-test stages that is not the model's, done beside the model's
// passes on the run's thread, in the order a serial run does it (so the
// results, the scratch allocations' order and the DC remover's running state
// are the same). While the model plays tone i, the helper computes the
// samples of tone i + 1 and then the level of tone i - 1; the transfer-function
// stage runs while the model plays the first tone.
//
// The helper's order: tone 0's samples; (after the excitation pass) the
// transfer-function stage; then for each tone i the samples of tone i + 1
// and (once the model has played tone i) tone i's level. A tone's samples go
// into the buffer of the tone two before it, which the model has played by
// then; tone i's samples being ready also means tone i - 2's output has been
// measured, so its output buffer is free. When a stage fails, the helper
// stops: the model still plays the tone whose samples were ready (one after
// the failed tone, or the first tone after a failed transfer function) and
// no other. Destruction stops the helper and joins it on every path.
class StageHelper {
public:
  StageHelper(WorkAreas& a, bool compensateDc, bool keepTones)
      : a_(a), compensateDc_(compensateDc), keepTones_(keepTones) {}
  ~StageHelper() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  StageHelper(const StageHelper&) = delete;
  StageHelper& operator=(const StageHelper&) = delete;

  // False when no thread could be started (the run then goes serially).
  bool start() {
    try {
      thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void excitationPlayed() {
    publish([this] { excitationPlayed_ = true; });
  }
  // Waits until tone i's samples are ready; false when the helper ended
  // without them (a stage failed).
  bool waitForTone(int i) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return filled_ > i || ended_; });
    return filled_ > i;
  }
  void tonePlayed(int i) {
    publish([&] { played_ = i + 1; });
  }

  // Joins the helper once it has measured every played tone (or stopped);
  // the stage that could not run, or null.
  const char* finish() {
    if (thread_.joinable()) thread_.join();
    return failedStage_;
  }

private:
  template <class Change>
  void publish(Change change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }
  // Waits for `ready`; false when the run's thread asked it to stop.
  template <class Ready>
  bool waitFor(Ready ready) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stop_ || ready(); });
    return !stop_;
  }
  void fill(int i) {
    toneSamples(i, toneBuffer(a_, i), keepTones_);
    publish([&] { filled_ = i + 1; });
  }
  void work() {
    run();
    publish([this] { ended_ = true; });
  }
  void run() {
    fill(0);
    if (!waitFor([this] { return excitationPlayed_; })) return;
    if (!transferFunctionStage(a_, compensateDc_)) {
      failedStage_ = "transfer-function";
      return;
    }
    for (int i = 0; i < kToneCount; ++i) {
      if (i + 1 < kToneCount) fill(i + 1);
      if (!waitFor([&] { return played_ > i; })) return;
      if (!measureToneLevel(i, a_.outputOffset, outputBuffer(a_, i), a_.dcState, a_.toneSpectrum, a_.toneLevels,
                            a_.toneLevelsThird)) {
        failedStage_ = "tone-test";
        return;
      }
    }
  }

  WorkAreas& a_;
  const bool compensateDc_;
  const bool keepTones_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  int filled_ = 0;  // tones whose samples are ready
  int played_ = 0;  // tones the model has played
  bool excitationPlayed_ = false;
  bool stop_ = false;
  bool ended_ = false;
  // Written by the helper, read after joining it.
  const char* failedStage_ = nullptr;
  std::thread thread_;
};

// The excitation pass and the transfer-function and tone-test stages, the
// stages' own work on a helper thread beside the model's passes; false
// (leaving `failedStage` null) when no helper could be started and nothing
// has been done.
bool overlappedStages(nam::DSP& model, WorkAreas& a, const AnalysisOptions& options, bool keepTones,
                      const char*& failedStage) {
  StageHelper helper(a, options.compensateDc, keepTones);
  if (!helper.start()) return false;
  a.outputOffset = staticOffset(&model);
  excitationPass(&model, a, options.settle);
  helper.excitationPlayed();
  for (int i = 0; i < kToneCount && helper.waitForTone(i); ++i) {
    model.process(toneBuffer(a, i), outputBuffer(a, i), kToneLength);
    helper.tonePlayed(i);
  }
  failedStage = helper.finish();
  if (failedStage == nullptr) toneCurves(a, options.compensateDc);
  return true;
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

void setAnalysisRunning(const AnalysisRunning& running) {
  runWithStageThread.store(running.stageThread);
  runKeepingTones.store(running.keepTones);
}

AnalysisRunning analysisRunning() { return {runWithStageThread.load(), runKeepingTones.load()}; }

Analysis::Analysis() : areas_(takeWorkAreas(owned_)), diagnostics_(writeToStandardError) {}
Analysis::Analysis(WorkAreas& areas) : areas_(&areas), diagnostics_(writeToStandardError) {}
Analysis::~Analysis() = default;

void Analysis::setDiagnostics(DiagnosticsSink sink) { diagnostics_ = std::move(sink); }

bool Analysis::run(nam::DSP* model, const AnalysisOptions& options, AnalysisIntermediates* intermediates) {
  WorkAreas& a = *areas_;
  // The stage that could not run, if any; the stages after it are skipped.
  const char* failedStage = nullptr;
  const AnalysisRunning running = analysisRunning();
  if (model == nullptr || !running.stageThread ||
      !overlappedStages(*model, a, options, running.keepTones, failedStage)) {
    a.outputOffset = staticOffset(model);
    excitationPass(model, a, options.settle);
    if (!transferFunctionStage(a, options.compensateDc)) {
      failedStage = "transfer-function";
    } else if (!toneTestStage(model, a, options.compensateDc, running.keepTones)) {
      failedStage = "tone-test";
    }
  }
  if (failedStage == nullptr && !filterCurveStage(a)) failedStage = "filter-synthesis";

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
