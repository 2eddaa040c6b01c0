// Spectrum, Hilbert transform and minimum phase, built on the FFT kernels.
// Free functions on caller-owned float arrays; each takes its scratch from
// the heap (takeScratch), fills its own twiddle table (getSpectrum copies
// one the process builds at its first call) and releases all of it before
// returning. Each returns whether it ran: false when a scratch
// array was refused (or, for the two sized routines, N has no transform),
// and the output is then left untouched.
#pragma once

namespace ombrel {

// Points of the real transform that getSpectrum takes, and the bins
// (0..4095) of its one-sided spectrum.
inline constexpr int kSpectrumSize = 8192;
inline constexpr int kSpectrumBins = kSpectrumSize / 2;
inline constexpr int kLastBin = kSpectrumBins - 1;

// Power (magnitude == 0) or magnitude (magnitude != 0) spectrum of 8192 real
// samples, unwindowed and unscaled: output[k] for bins 0..4095 (4096 floats).
// A whole-cycle sine of amplitude A gives 4096·A at its bin.
bool getSpectrum(const float* input, float* output, int magnitude);

// Analytic signal of N complex points (interleaved re, im; input destroyed)
// into output (N complex points). N a power of two, at least 4.
bool hilbert2(int N, float* input, float* output);

// Real minimum-phase sequence (N floats) whose magnitude spectrum is
// `magnitudes` (N floats, bin 0..N-1; a zero magnitude is floored at e^-30).
bool Magnitude2MinPhase(int N, const float* magnitudes, float* output);

}  // namespace ombrel
