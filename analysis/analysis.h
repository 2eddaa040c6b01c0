// One measurement of a model as an object: the analysis that turns a model
// into the two result filters g1 and g2, with its options and, on request,
// the intermediate results of its stages.
//
// Frequencies are bins of an 8192-point transform at the rate the model
// runs at, its own: bin k lies at k * rate / 8192. The analysis itself knows
// no rate; the DC remover's fixed coefficients put its corner at 50 Hz for a
// 48 kHz model and at 100 Hz for a 96 kHz one.
#pragma once

#include "analysis/work_areas.h"
#include "nam/dsp.h"

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace ombrel {

// kMaxAnalysisBlock, the largest block the analysis passes to a model in one
// call, is defined with the other constants in analysis/work_areas.h.

// Choices of a run. The defaults give the measurement that the host receives.
struct AnalysisOptions {
  // Divide the known response of the analysis's own DC remover out of the
  // small-signal response (bounded where that response is tiny), so that a
  // plain gain is not captured with a low cut.
  bool compensateDc = false;
  // Play one period of the excitation before the measured one, so that the
  // small-signal response carries no start transient.
  bool settle = false;
};

// What the stages found on the way to the filters.
struct AnalysisIntermediates {
  std::array<float, kSpectrumBins> responseDb{};         // small-signal response |Y|/|X|, dB
  std::array<float, kSpectrumBins> smoothed{};           // its 1/24-octave smoothed magnitude (linear)
  std::array<float, kToneCount> toneLevels{};            // each tone's fundamental, square-wave peak level
  std::array<float, kThirdToneCount> toneLevelsThird{};  // third harmonics of the first 83 tones
  std::array<float, kToneCount> g1GainsDb{};             // gain of the g1 curve at each tone bin, dB
  std::array<float, kSpectrumBins> d1{};                 // g1 curve, dB
  std::array<float, kSpectrumBins> d2{};                 // g2 curve, dB
  float outputOffset = 0.0f;                             // static output offset taken off every output sample
};

// How the runs of this process go; neither changes a result, bit for bit.
// The defaults suit a host that measures a model now and then. A process
// that measures many models one after another does better keeping the
// tones, and one of many such processes that fill the cores between them
// (a batch's workers) does better without the second thread, which then
// only contends with the others for the cores.
struct AnalysisRunning {
  // A run with a model does the stages' own work on a second thread beside
  // the model's passes.
  bool stageThread = true;
  // The 94 tones' samples (3.9 MB) are computed once, by the first run that
  // needs them, and copied by every later run instead of computed again.
  bool keepTones = false;
};
// Process-wide; takes effect at the next run of every analysis.
void setAnalysisRunning(const AnalysisRunning& running);
AnalysisRunning analysisRunning();

// Receives one diagnostic line, without its line end.
using DiagnosticsSink = std::function<void(std::string_view line)>;

class Analysis {
public:
  // Takes every work area the measurement needs, in one allocation through
  // the scratch seam (spectral/scratch.h); throws std::bad_alloc when the
  // memory cannot be had.
  Analysis();
  // Runs on work areas that the caller owns and keeps alive; takes nothing.
  explicit Analysis(WorkAreas& areas);
  ~Analysis();
  Analysis(const Analysis&) = delete;
  Analysis& operator=(const Analysis&) = delete;

  // Where the line of a failed stage goes; standard error until set. An
  // empty function drops it. Called on the thread that runs.
  void setDiagnostics(DiagnosticsSink sink);

  // Measures `model` (prepared as above; null skips every processing call).
  // The model first gets one sample of silence: its output there, when
  // finite and not zero, is its static offset, taken off every output
  // sample of the excitation and tone passes before the DC remover (and
  // reported in `intermediates`). Returns true when every routine ran. On false (a spectral routine could
  // not take its scratch) the stages after it are skipped, the result
  // filters are all NaN, never those of another run, and one line to the
  // diagnostics sink says so. `intermediates`, when given, receives
  // what the stages found (after a failure, what the stages before it found;
  // the rest holds what earlier runs left). One run at a time per object; distinct objects
  // may run at the same time on distinct models. With a model, the stages'
  // own work (the tones' samples, the spectra) runs on a second thread
  // beside the model's passes, which stays on the calling thread; the run
  // joins it before it returns, on every path, and goes serially when no
  // thread can be started or the process runs without it (AnalysisRunning). The results are those of a serial run, bit
  // for bit. After a failed transfer-function or tone-test stage the model has played one tone more than a serial run
  // plays (the first, or the one after the failed one).
  bool run(nam::DSP* model, const AnalysisOptions& options = {}, AnalysisIntermediates* intermediates = nullptr);

  // The result filters of the last run: 1024 taps each in reversed time
  // order (the last entry holds sample 0), as the host receives them.
  std::span<const float, kFirLength> firG1() const;
  std::span<const float, kFirLength> firG2() const;

  // Everything the last run wrote.
  WorkAreas& areas() { return *areas_; }
  const WorkAreas& areas() const { return *areas_; }

private:
  std::unique_ptr<WorkAreas> owned_;
  WorkAreas* areas_;
  DiagnosticsSink diagnostics_;
};

}  // namespace ombrel
