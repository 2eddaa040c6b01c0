/*
 * Turns the tone gains and the small-signal response into two short filters. The gains are spread
 * into D1, D2 takes what remains of the response, and both become mirrored linear magnitudes from
 * which Magnitude2MinPhase makes the impulse responses. filterCurveStage runs that chain;
 * fillResultFilters copies whatever a.g1Ir and a.g2Ir hold, so it has to come after.
 */
#include "analysis/filter_synthesis.h"

#include "spectral/spectrum.h"

#include <cmath>

namespace ombrel {
void g1Curve(const float* gainsDb, float* D1) {
  const int first = ToneTest_FftBins[0];
  const int last = ToneTest_FftBins[kToneCount - 1];
  for (int n = 0; n < first; ++n) D1[n] = gainsDb[0];
  for (int i = 0; i + 1 < kToneCount; ++i) {
    const int b0 = ToneTest_FftBins[i];
    const int b1 = ToneTest_FftBins[i + 1];
    const float g0 = gainsDb[i];
    const float g1 = gainsDb[i + 1];
    const float logB0 = std::log10(static_cast<float>(b0));
    const float logB1 = std::log10(static_cast<float>(b1));
    // Stops short of b1, which the next segment writes as its own b0, and the loop after the
    // segments writes the last tone bin.
    for (int n = b0; n < b1; ++n) {
      const float logN = std::log10(static_cast<float>(n));
      const float u = logN - logB0;
      const float v = logB1 - logN;
      // For tones at bins 100 and 400, bin 200 gets t = 0.5 and so the mean of both gains in dB.
      const float t = u / (u + v);
      const float w = 1.0f - t;
      D1[n] = std::fma(w, g0, (1.0f - w) * g1);
    }
  }
  for (int n = last; n <= kLastBin; ++n) D1[n] = gainsDb[kToneCount - 1];
}

void g2Curve(const float* responseDb, const float* D1, float* D2) {
  for (int n = 0; n < kSpectrumBins; ++n) D2[n] = responseDb[n] - D1[n];
}

void fullCircleMagnitude(const float* curveDb, float* M) {
  for (int k = 0; k < kSpectrumBins; ++k) {
    M[k] = std::pow(10.0f, curveDb[k] / 20.0f);
    M[kFullCircle - 1 - k] = M[k];
  }
}

void extractFir(const float* impulseResponse, float* fir) {
  for (int j = 0; j < kFirLength; ++j) fir[j] = impulseResponse[kFirLength - 1 - j];
}

bool filterCurveStage(WorkAreas& a) {
  g1Curve(a.g1GainsDb, a.d1);
  g2Curve(a.responseDb, a.d1, a.d2);
  fullCircleMagnitude(a.d1, a.m1);
  fullCircleMagnitude(a.d2, a.m2);
  // A failure here leaves a.g2Ir untouched as well, since the second synthesis is then not tried.
  if (!Magnitude2MinPhase(kFullCircle, a.m1, a.g1Ir)) return false;
  return Magnitude2MinPhase(kFullCircle, a.m2, a.g2Ir);
}

void fillResultFilters(WorkAreas& a) {
  extractFir(a.g1Ir, a.firG1);
  extractFir(a.g2Ir, a.firG2);
}

}  // namespace ombrel
