// Transfer-function stage: the model's small-signal response from the
// excitation pass, and its smoothing over 1/24-octave bands on a log
// frequency axis. Arrays are indexed by bin, 0..4095.
#pragma once

#include "analysis/work_areas.h"

#include <bit>
#include <cstdint>

namespace ombrel {

// 2^(1/48): a band reaches from k/f to k*f.
inline constexpr float kSmoothingBandFactor = std::bit_cast<float>(std::uint32_t{0x3F81DC9F});

// The band around bin k (2..4095): bins lo..hi, both within 2..4095, with
// lo <= k <= hi. The triangle's feet lie at lo - 1 and hi + 1, outside it.
struct SmoothingBand {
  int lo;
  int hi;
  double logLowerFoot;  // log10(lo - 1)
  double logCentre;     // log10(k)
  double logUpperFoot;  // log10(hi + 1)
  double rise;          // logCentre - logLowerFoot
  double fall;          // logUpperFoot - logCentre
};
SmoothingBand smoothingBand(int k);

// Weight of bin i (lo..hi) in the band of bin k: a triangle over log10 of
// the bin number, 1 at k.
double smoothingWeight(const SmoothingBand& band, int k, int i);

// H[k] = outputMagnitude[k] / inputMagnitude[k], 4096 bins.
void transferMagnitude(const float* inputMagnitude, const float* outputMagnitude, float* H);

// dB[k] = 20 log10 H[k] in single precision; a zero H gives -inf.
void responseInDb(const float* H, float* dB);

// S = square root of the band-weighted mean of H^2, for bins 2..4095, with
// S[0] and S[1] copies of S[2]. A constant H gives S = H.
void smoothMagnitude(const float* H, float* S);

// H[k] divided by the DC remover's bounded gain (dcCompensationDivisor),
// from bin 2 up; bins 0 and 1 take bin 2's compensated value. Through the
// remover (down 39 dB at DC and 52 dB at bin 1, where the floor leaves
// 12 dB of it in) those two bins hold mostly the remover's leak of the
// model's DC and rounding, and a 1024-tap filter, whose resolution is 8
// bins, cannot follow a dip there without ripple up to bin 6 or so.
inline constexpr int kFirstCompensatedBin = 2;
void compensateDcRemover(float* H);

// The stage as the run performs it, on `a`: |X| of BLA_x and |Y| of the
// DC-removed excitation pass (a.output) into a.g2Ir, then a.transfer (with
// the DC remover divided out when `compensateDc`), a.responseDb and
// a.smoothed. Returns false, with those three untouched, when a spectrum
// could not be taken.
bool transferFunctionStage(WorkAreas& a, bool compensateDc);

}  // namespace ombrel
