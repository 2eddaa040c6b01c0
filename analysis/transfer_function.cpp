#include "analysis/transfer_function.h"

#include "analysis/dc_remover.h"
#include "spectral/fma_clones.h"
#include "spectral/spectrum.h"

#include <cmath>

namespace ombrel {
namespace {
constexpr int kFirstSmoothedBin = 2;
}  // namespace

SmoothingBand smoothingBand(int k) {
  SmoothingBand band{};
  const float kf = static_cast<float>(k);
  band.lo = static_cast<int>(std::floor(kf / kSmoothingBandFactor));
  if (band.lo < kFirstSmoothedBin) band.lo = kFirstSmoothedBin;
  band.hi = static_cast<int>(std::ceil(kf * kSmoothingBandFactor));
  if (band.hi < kFirstSmoothedBin) band.hi = kFirstSmoothedBin;
  if (band.hi > kLastBin) band.hi = kLastBin;
  if (band.hi < band.lo) band.hi = band.lo;
  band.logLowerFoot = std::log10(static_cast<double>(band.lo - 1));
  band.logCentre = std::log10(static_cast<double>(k));
  band.logUpperFoot = std::log10(static_cast<double>(band.hi + 1));
  band.rise = band.logCentre - band.logLowerFoot;
  band.fall = band.logUpperFoot - band.logCentre;
  return band;
}

double smoothingWeight(const SmoothingBand& band, int k, int i) {
  const double logBin = std::log10(static_cast<double>(i));
  if (i <= k) return (logBin - band.logLowerFoot) / band.rise;
  return (band.logUpperFoot - logBin) / band.fall;
}

void transferMagnitude(const float* inputMagnitude, const float* outputMagnitude, float* H) {
  for (int k = 0; k < kSpectrumBins; ++k) H[k] = outputMagnitude[k] / inputMagnitude[k];
}

void responseInDb(const float* H, float* dB) {
  for (int k = 0; k < kSpectrumBins; ++k) dB[k] = 20.0f * std::log10(H[k]);
}

OMBREL_FMA_CLONES void smoothMagnitude(const float* H, float* S) {
  for (int k = kFirstSmoothedBin; k <= kLastBin; ++k) {
    const SmoothingBand band = smoothingBand(k);
    double weightSum = 0.0;
    double weightedPower = 0.0;
    for (int i = band.lo; i <= band.hi; ++i) {
      const double w = smoothingWeight(band, k, i);
      const float power = H[i] * H[i];
      weightSum += w;
      weightedPower = std::fma(w, static_cast<double>(power), weightedPower);
    }
    S[k] = static_cast<float>(weightedPower / weightSum);
  }
  S[0] = S[kFirstSmoothedBin];
  S[1] = S[kFirstSmoothedBin];
  for (int k = 0; k < kSpectrumBins; ++k) S[k] = std::sqrt(S[k]);
}

void compensateDcRemover(float* H) {
  for (int k = kFirstCompensatedBin; k < kSpectrumBins; ++k) H[k] = static_cast<float>(H[k] / dcCompensationDivisor(k));
  for (int k = 0; k < kFirstCompensatedBin; ++k) H[k] = H[kFirstCompensatedBin];
}

bool transferFunctionStage(WorkAreas& a, bool compensateDc) {
  float* inputMagnitude = a.g2Ir;
  float* outputMagnitude = a.g2Ir + kSpectrumBins;
  if (!getSpectrum(BLA_x, inputMagnitude, 1)) return false;
  if (!getSpectrum(a.output, outputMagnitude, 1)) return false;
  transferMagnitude(inputMagnitude, outputMagnitude, a.transfer);
  if (compensateDc) compensateDcRemover(a.transfer);
  responseInDb(a.transfer, a.responseDb);
  smoothMagnitude(a.transfer, a.smoothed);
  return true;
}

}  // namespace ombrel
