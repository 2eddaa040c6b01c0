#include "spectral/spectrum.h"

#include "spectral/fft.h"
#include "spectral/fma_clones.h"
#include "spectral/scratch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace ombrel {
namespace {

// Floats in an array of `perPoint` floats for each of N points; a negative
// N asks for nothing rather than for an impossible size.
std::size_t scratchFloats(int N, int perPoint) {
  return N > 0 ? static_cast<std::size_t>(N) * static_cast<std::size_t>(perPoint) : 0;
}

// The natural logarithm of a zero magnitude is replaced by this floor
// (e^-30, about 9.4e-14), which keeps the log-magnitude finite.
constexpr float kLogMagnitudeFloor = -30.0f;

// The body of hilbert2. Returns false, with the output untouched, when the
// transform could not be done (a scratch array refused, or N below 4, where
// no transform exists), so that a caller can stop instead of reading an
// output that was never written.
bool analyticSignal(int N, float* input, float* output) {
  ScratchArray twiddles = takeScratch(scratchFloats(N, 2));
  if (!twiddles) return false;
  ScratchArray spectrum = takeScratch(scratchFloats(N, 2));
  if (!spectrum) return false;
  if (N < 4) return false;

  buildTwiddleTable(N, twiddles.get(), TwiddleScaling::DivideByN);
  const int nMin = fftNMin(N);
  DSPF_sp_fftSPxSP_natural(N, input, twiddles.get(), spectrum.get(), nMin, N);

  // One-sided spectrum: positive frequencies (points 1..N/2-1) doubled,
  // negative ones (points N/2+1..N-1) cleared, DC and Nyquist kept.
  for (int f = 2; f <= N - 1; ++f) spectrum[f] *= 2.0f;
  for (int f = N + 2; f < 2 * N; ++f) spectrum[f] = 0.0f;

  DSPF_sp_ifftSPxSP_natural(N, spectrum.get(), twiddles.get(), output, nMin, N);
  return true;
}

// getSpectrum's twiddle table, the same for every call: built by the first
// (the others wait for it) and copied by each. Static storage, so that it
// needs no memory that could be refused; twiddleFloatCount(kSpectrumSize)
// of its floats are used.
using SpectrumTwiddles = std::array<float, 2 * kSpectrumSize>;
const float* spectrumTwiddles() {
  static const SpectrumTwiddles table = [] {
    SpectrumTwiddles w{};
    buildTwiddleTable(kSpectrumSize, w.data(), TwiddleScaling::MultiplyByInverseN);
    return w;
  }();
  return table.data();
}

}  // namespace

OMBREL_FMA_CLONES bool getSpectrum(const float* input, float* output, int magnitude) {
  ScratchArray twiddles = takeScratch(2 * kSpectrumSize);
  if (!twiddles) return false;
  ScratchArray complexIn = takeScratch(2 * kSpectrumSize);
  if (!complexIn) return false;
  ScratchArray complexOut = takeScratch(2 * kSpectrumSize);
  if (!complexOut) return false;

  const float* table = spectrumTwiddles();
  std::copy(table, table + twiddleFloatCount(kSpectrumSize), twiddles.get());
  for (int n = 0; n < kSpectrumSize; ++n) {
    complexIn[2 * n] = input[n];
    complexIn[2 * n + 1] = 0.0f;
  }
  DSPF_sp_fftSPxSP_natural(kSpectrumSize, complexIn.get(), twiddles.get(), complexOut.get(), fftNMin(kSpectrumSize),
                           kSpectrumSize);

  for (int k = 0; k < kSpectrumBins; ++k) {
    const float re = complexOut[2 * k];
    const float im = complexOut[2 * k + 1];
    output[k] = std::fma(re, re, im * im);
  }
  if (magnitude != 0) {
    for (int k = 0; k < kSpectrumBins; ++k) output[k] = std::sqrt(output[k]);
  }
  return true;
}

bool hilbert2(int N, float* input, float* output) { return analyticSignal(N, input, output); }

bool Magnitude2MinPhase(int N, const float* magnitudes, float* output) {
  ScratchArray logMagnitude = takeScratch(scratchFloats(N, 1));
  if (!logMagnitude) return false;
  ScratchArray a = takeScratch(scratchFloats(N, 2));
  if (!a) return false;
  ScratchArray b = takeScratch(scratchFloats(N, 2));
  if (!b) return false;
  ScratchArray twiddles = takeScratch(scratchFloats(N, 2));
  if (!twiddles) return false;
  // Sizes below 4 have no transform, and the inverse below would leave B
  // unwritten; the output stays as it was instead of receiving garbage.
  if (N < 4) return false;

  for (int k = 0; k < N; ++k) {
    const float m = magnitudes[k];
    logMagnitude[k] = m == 0.0f ? kLogMagnitudeFloor : static_cast<float>(std::log(static_cast<double>(m)));
  }
  for (int k = 0; k < N; ++k) {
    a[2 * k] = logMagnitude[k];
    a[2 * k + 1] = 0.0f;
  }

  // The minimum phase is the negated Hilbert transform of the log-magnitude,
  // the bin index taken as one period.
  // hilbert2 takes scratch of its own; if that fails B was never written,
  // so stop here and leave the output untouched.
  if (!analyticSignal(N, a.get(), b.get())) return false;
  float* phase = logMagnitude.get();
  for (int k = 0; k < N; ++k) phase[k] = -b[2 * k + 1];

  for (int k = 0; k < N; ++k) {
    a[2 * k] = magnitudes[k] * std::cos(phase[k]);
    a[2 * k + 1] = magnitudes[k] * std::sin(phase[k]);
  }

  buildTwiddleTable(N, twiddles.get(), TwiddleScaling::DivideByN);
  DSPF_sp_ifftSPxSP_natural(N, a.get(), twiddles.get(), b.get(), fftNMin(N), N);
  for (int n = 0; n < N; ++n) output[n] = b[2 * n];
  return true;
}

}  // namespace ombrel
