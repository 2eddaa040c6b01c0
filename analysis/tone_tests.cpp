/*
 * Plays sine tones through the model one after another and derives from their harmonics how far
 * its gain at tone level lies from the small-signal gain. Each output loses its offset and DC, and
 * one spectrum yields the fundamental and the third harmonic. toneCurves then spreads both sets of
 * levels over the bins, keeps the larger at each bin and divides the smoothed response by it, so
 * a.smoothed must be filled beforehand.
 */
#include "analysis/tone_tests.h"

#include "analysis/dc_remover.h"
#include "spectral/spectrum.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>

namespace ombrel {
namespace {
constexpr double kTwoPi = 6.283185307179586;
constexpr double kQuarterPi = 0.7853981633974483;
constexpr double kThreeQuarterPi = 2.356194490192345;
}  // namespace

void fillTone(int bin, float* tone, int count) {
  const float step = static_cast<float>(static_cast<double>(bin) * kTwoPi * (1.0 / kExcitationLength));
  // The phase is multiplied out for each sample instead of summed, so rounding errors do not build
  // up along the tone.
  for (int n = 0; n < count; ++n) tone[n] = std::sin(static_cast<float>(n) * step);
}

void toneSamples(int i, float* tone, bool keep) {
  if (keep) {
    // Computed by the first caller; the others wait for it.
    static const float* const kept = [] {
      // A failed allocation leaves the pointer null for the rest of the process, and every call
      // then computes its tone directly.
      float* tones = new (std::nothrow) float[static_cast<std::size_t>(kToneCount) * kToneLength];
      if (tones != nullptr)
        for (int t = 0; t < kToneCount; ++t)
          fillTone(ToneTest_FftBins[t], tones + static_cast<std::size_t>(t) * kToneLength, kToneLength);
      return tones;
    }();
    if (kept != nullptr) {
      const float* samples = kept + static_cast<std::size_t>(i) * kToneLength;
      std::copy(samples, samples + kToneLength, tone);
      return;
    }
  }
  fillTone(ToneTest_FftBins[i], tone, kToneLength);
}

// Dividing by 4096, half the transform length, turns a bin's magnitude into a sine amplitude. A
// square wave of peak 0.5 has a fundamental of 0.637 and a third harmonic of 0.212; times pi/4 and
// 3pi/4 both give 0.5 again, which makes the two levels comparable.
float squareWaveLevel(float power, int harmonic) {
  const double scale = harmonic == 3 ? kThreeQuarterPi : kQuarterPi;
  return static_cast<float>(static_cast<double>(std::sqrt(power)) * scale * (1.0 / kSpectrumBins));
}

bool measureToneLevel(int i, float offset, float* output, float* dcState, float* spectrum, float* levels,
                      float* levelsThird) {
  // The offset goes first so that the high-pass does not see it as a step. dcState runs on from
  // the previous tone, so the tones have to be handled in order.
  removeOffset(output, kToneLength, offset);
  removeDc(output, kToneLength, dcState);
  // The first 2048 samples let the model and the DC remover settle; the
  // analysed 8192 hold a whole number of cycles, so there is no leakage.
  if (!getSpectrum(output + kToneSettling, spectrum, 0)) return false;
  levels[i] = squareWaveLevel(spectrum[ToneTest_FftBins[i]], 1);
  // The upper tones have no usable third harmonic: that of the last tone, bin 2488, would fall at
  // 7464, beyond the 4096 bins.
  if (i < kThirdToneCount) levelsThird[i] = squareWaveLevel(spectrum[ToneTest_FftBinsThird[i]], 3);
  return true;
}

bool measureToneLevels(nam::DSP* model, float offset, float* tone, float* output, float* dcState, float* spectrum,
                       float* levels, float* levelsThird, bool keepTones) {
  for (int i = 0; i < kToneCount; ++i) {
    toneSamples(i, tone, keepTones);
    if (model != nullptr) model->process(tone, output, kToneLength);
    if (!measureToneLevel(i, offset, output, dcState, spectrum, levels, levelsThird)) return false;
  }
  return true;
}

// Each level is divided by the gain at the bin where it was read, so a third harmonic uses its own
// bin and not its tone's. The division is in place and must happen once per measurement.
void compensateToneLevels(float* levels, float* levelsThird) {
  for (int i = 0; i < kToneCount; ++i)
    levels[i] = static_cast<float>(levels[i] / dcCompensationDivisor(ToneTest_FftBins[i]));
  for (int i = 0; i < kThirdToneCount; ++i)
    levelsThird[i] = static_cast<float>(levelsThird[i] / dcCompensationDivisor(ToneTest_FftBinsThird[i]));
}

// Writes from bins[0] up to but not including the last bin, which the caller fills. With values 1
// and 2 at bins 10 and 14, bin 11 has left = 1 and right = 3, so w = 0.75 and the result is 1.25.
void interpolateLinearInBin(const int* bins, const float* values, int count, float* curve) {
  for (int i = 0; i + 1 < count; ++i) {
    const int b0 = bins[i];
    const int b1 = bins[i + 1];
    const float v0 = values[i];
    const float v1 = values[i + 1];
    for (int n = b0; n < b1; ++n) {
      const float left = static_cast<float>(n - b0);
      const float right = static_cast<float>(b1 - n);
      const float w = 1.0f - left / (left + right);
      curve[n] = std::fma(w, v0, (1.0f - w) * v1);
    }
  }
}

void fundamentalCurve(const float* levels, float* F) {
  const int first = ToneTest_FftBins[0];
  const int last = ToneTest_FftBins[kToneCount - 1];
  for (int n = 0; n < first; ++n) F[n] = levels[0];
  interpolateLinearInBin(ToneTest_FftBins, levels, kToneCount, F);
  for (int n = last; n <= kLastBin; ++n) F[n] = levels[kToneCount - 1];
}

void thirdHarmonicCurve(const float* levelsThird, float* T) {
  const int first = ToneTest_FftBinsThird[0];
  const int last = ToneTest_FftBinsThird[kThirdToneCount - 1];
  // Zero lets the fundamental win in combineCurves below the first measured third harmonic.
  for (int n = 0; n < first; ++n) T[n] = 0.0f;
  interpolateLinearInBin(ToneTest_FftBinsThird, levelsThird, kThirdToneCount, T);
  for (int n = last; n <= kLastBin; ++n) T[n] = levelsThird[kThirdToneCount - 1];
}

void combineCurves(const float* F, const float* T, float* K) {
  // The comparison is false when either value is NaN, so F[n] is taken then.
  for (int n = 0; n < kSpectrumBins; ++n) K[n] = T[n] > F[n] ? T[n] : F[n];
}

void g1Gains(const float* S, const float* K, float* gainsDb) {
  for (int i = 0; i < kToneCount; ++i) {
    const int bin = ToneTest_FftBins[i];
    // A plain gain of 2 gives S = 2 and, for a full-scale sine, K = 1.571, hence a ratio of 1.273
    // or about 2.1 dB.
    const float ratio = S[bin] / K[bin];
    gainsDb[i] = static_cast<float>(20.0 * std::log10(static_cast<double>(ratio)));
  }
}

void toneCurves(WorkAreas& a, bool compensateDc) {
  // Has to precede the curves, which are interpolated from the corrected levels.
  if (compensateDc) compensateToneLevels(a.toneLevels, a.toneLevelsThird);
  fundamentalCurve(a.toneLevels, a.fundamental);
  thirdHarmonicCurve(a.toneLevelsThird, a.third);
  combineCurves(a.fundamental, a.third, a.combined);
  g1Gains(a.smoothed, a.combined, a.g1GainsDb);
}

bool toneTestStage(nam::DSP* model, WorkAreas& a, bool compensateDc, bool keepTones) {
  if (!measureToneLevels(model, a.outputOffset, a.tone, a.output, a.dcState, a.toneSpectrum, a.toneLevels,
                         a.toneLevelsThird, keepTones))
    return false;
  toneCurves(a, compensateDc);
  return true;
}

}  // namespace ombrel
