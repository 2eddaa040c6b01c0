/*
 * Runs an analysis on a prepared model and stores its two filters in time order beside the options
 * used.
 */
#include "capture/capture.h"

namespace ombrel::capture {

Capture captureFromFir(std::span<const float> firG1, std::span<const float> firG2, const AnalysisOptions& options) {
  Capture capture;
  // Reversal undoes itself, so the function for the opposite direction serves here too: {c, b, a}
  // becomes {a, b, c}.
  capture.g1 = firFromTaps(firG1);
  capture.g2 = firFromTaps(firG2);
  capture.options = options;
  return capture;
}

std::vector<float> firFromTaps(std::span<const float> taps) { return {taps.rbegin(), taps.rend()}; }

Capture measure(PreparedModel& model, const AnalysisOptions& options, AnalysisIntermediates* intermediates) {
  Analysis analysis;
  analysis.run(model.dsp.get(), options, intermediates);
  // Copies the taps into the capture's own vectors, so they outlive the local analysis.
  Capture capture = captureFromFir(analysis.firG1(), analysis.firG2(), options);
  model.rate = prepareModel(*model.dsp);
  return capture;
}

std::string describeOptions(const AnalysisOptions& options) {
  std::string text;
  if (options.compensateDc) text += "compensate-dc";
  // The comma is added only after an earlier entry, so settle alone gets none.
  if (options.settle) text += text.empty() ? "settle" : ",settle";
  return text.empty() ? "default" : text;
}

}  // namespace ombrel::capture
