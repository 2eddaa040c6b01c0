/*
 * Divides the output spectrum by the input spectrum bin by bin, divides out the DC remover's gain
 * on request, and derives a decibel curve and a smoothed curve from the result. The stage function
 * fixes that order, so both curves include the compensation. Smoothing averages power, not
 * magnitude, under a triangle built per bin, with logarithms from a table shared by all calls.
 */
#include "analysis/transfer_function.h"

#include "analysis/dc_remover.h"
#include "spectral/fma_clones.h"
#include "spectral/spectrum.h"

#include <array>
#include <cmath>
#include <cstddef>

namespace ombrel {
namespace {
constexpr int kFirstSmoothedBin = 2;

// The weight of a bin whose log10 is `logBin`, as smoothingWeight gives it.
double weightAt(const SmoothingBand& band, int k, int i, double logBin) {
  // Both slopes give 1 at i == k, and the feet lie outside lo..hi, so every weight in the band is
  // positive.
  if (i <= k) return (logBin - band.logLowerFoot) / band.rise;
  return (band.logUpperFoot - logBin) / band.fall;
}

// log10 of every bin number, the same for every run: computed by the first
// (the others wait for it), in static storage.
using BinLogs = std::array<double, kSpectrumBins>;
const BinLogs& binLogs() {
  static const BinLogs logs = [] {
    BinLogs l{};
    // Entry 0 is -inf; the smoothing never reads it because its bands start at bin 2 or above.
    for (int i = 0; i < kSpectrumBins; ++i) l[i] = std::log10(static_cast<double>(i));
    return l;
  }();
  return logs;
}
}  // namespace

SmoothingBand smoothingBand(int k) {
  SmoothingBand band{};
  const float kf = static_cast<float>(k);
  // For k = 1000 this gives 985 and the upper edge becomes 1015, with feet at 984 and 1016.
  band.lo = static_cast<int>(std::floor(kf / kSmoothingBandFactor));
  // Keeps lo - 1 at 1 or more, so the lower foot's logarithm stays finite.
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
  return weightAt(band, k, i, std::log10(static_cast<double>(i)));
}

void transferMagnitude(const float* inputMagnitude, const float* outputMagnitude, float* H) {
  for (int k = 0; k < kSpectrumBins; ++k) H[k] = outputMagnitude[k] / inputMagnitude[k];
}

void responseInDb(const float* H, float* dB) {
  for (int k = 0; k < kSpectrumBins; ++k) dB[k] = 20.0f * std::log10(H[k]);
}

// H and S must not overlap: later bands read H below k, where S is already written.
OMBREL_FMA_CLONES void smoothMagnitude(const float* H, float* S) {
  const BinLogs& logs = binLogs();
  for (int k = kFirstSmoothedBin; k <= kLastBin; ++k) {
    const SmoothingBand band = smoothingBand(k);
    double weightSum = 0.0;
    double weightedPower = 0.0;
    for (int i = band.lo; i <= band.hi; ++i) {
      const double w = weightAt(band, k, i, logs[static_cast<std::size_t>(i)]);
      const float power = H[i] * H[i];
      weightSum += w;
      weightedPower = std::fma(w, static_cast<double>(power), weightedPower);
    }
    S[k] = static_cast<float>(weightedPower / weightSum);
  }
  // Until the last loop S holds mean power, so these copies must come before the square roots.
  S[0] = S[kFirstSmoothedBin];
  S[1] = S[kFirstSmoothedBin];
  for (int k = 0; k < kSpectrumBins; ++k) S[k] = std::sqrt(S[k]);
}

void compensateDcRemover(float* H) {
  for (int k = kFirstCompensatedBin; k < kSpectrumBins; ++k) H[k] = static_cast<float>(H[k] / dcCompensationDivisor(k));
  for (int k = 0; k < kFirstCompensatedBin; ++k) H[k] = H[kFirstCompensatedBin];
}

bool transferFunctionStage(WorkAreas& a, bool compensateDc) {
  // The two halves of g2Ir serve as scratch for the spectra, so its former contents are lost even
  // when the stage fails.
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
