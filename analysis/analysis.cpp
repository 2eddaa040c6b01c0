#include "analysis/analysis.h"

#include "analysis/dc_remover.h"
#include "analysis/filter_synthesis.h"
#include "analysis/tone_tests.h"
#include "analysis/transfer_function.h"
#include "spectral/spectrum.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace ombrel {

// The run's own areas, taken once when the object is made.
struct Analysis::Areas {
  std::vector<float> tone = std::vector<float>(kToneLength);
  std::vector<float> output = std::vector<float>(kToneLength);
  std::array<float, kDcStateSize> dcState{};
  std::vector<float> spectra = std::vector<float>(2 * kSpectrumBins);
  std::vector<float> magnitude = std::vector<float>(kSpectrumBins);
  std::vector<float> toneSpectrum = std::vector<float>(kSpectrumBins);
  std::vector<float> fundamental = std::vector<float>(kSpectrumBins);
  std::vector<float> third = std::vector<float>(kSpectrumBins);
  std::vector<float> combined = std::vector<float>(kSpectrumBins);
  std::vector<float> m1 = std::vector<float>(kFullCircle);
  std::vector<float> m2 = std::vector<float>(kFullCircle);
  std::vector<float> ir1 = std::vector<float>(kFullCircle);
  std::vector<float> ir2 = std::vector<float>(kFullCircle);
  AnalysisIntermediates found;
  std::array<float, kFirLength> firG1{};
  std::array<float, kFirLength> firG2{};
};

Analysis::Analysis() : areas_(std::make_unique<Areas>()) {}
Analysis::~Analysis() = default;

bool Analysis::run(nam::DSP* model, const AnalysisOptions& /*options*/, AnalysisIntermediates* intermediates) {
  Areas& a = *areas_;
  AnalysisIntermediates& f = a.found;
  std::copy(BLA_x, BLA_x + kExcitationLength, a.tone.begin());
  if (model != nullptr) model->process(a.tone.data(), a.output.data(), kExcitationLength);
  a.dcState.fill(0.0f);
  removeDc(a.output.data(), kExcitationLength, a.dcState.data());

  getSpectrum(BLA_x, a.spectra.data(), 1);
  getSpectrum(a.output.data(), a.spectra.data() + kSpectrumBins, 1);
  transferMagnitude(a.spectra.data(), a.spectra.data() + kSpectrumBins, a.magnitude.data());
  responseInDb(a.magnitude.data(), f.responseDb.data());
  smoothMagnitude(a.magnitude.data(), f.smoothed.data());

  std::fill(a.toneSpectrum.begin(), a.toneSpectrum.end(), 0.0f);
  measureToneLevels(model, a.tone.data(), a.output.data(), a.dcState.data(), a.toneSpectrum.data(), f.toneLevels.data(),
                    f.toneLevelsThird.data());
  fundamentalCurve(f.toneLevels.data(), a.fundamental.data());
  thirdHarmonicCurve(f.toneLevelsThird.data(), a.third.data());
  combineCurves(a.fundamental.data(), a.third.data(), a.combined.data());
  g1Gains(f.smoothed.data(), a.combined.data(), f.g1GainsDb.data());

  g1Curve(f.g1GainsDb.data(), f.d1.data());
  g2Curve(f.responseDb.data(), f.d1.data(), f.d2.data());
  fullCircleMagnitude(f.d1.data(), a.m1.data());
  fullCircleMagnitude(f.d2.data(), a.m2.data());
  Magnitude2MinPhase(kFullCircle, a.m1.data(), a.ir1.data());
  Magnitude2MinPhase(kFullCircle, a.m2.data(), a.ir2.data());
  extractFir(a.ir1.data(), a.firG1.data());
  extractFir(a.ir2.data(), a.firG2.data());

  if (intermediates != nullptr) *intermediates = f;
  return true;
}

std::span<const float, kFirLength> Analysis::firG1() const { return std::span<const float, kFirLength>(areas_->firG1); }
std::span<const float, kFirLength> Analysis::firG2() const { return std::span<const float, kFirLength>(areas_->firG2); }

}  // namespace ombrel
