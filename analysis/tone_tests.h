// Tone-test stage: 94 full-scale sine tones through the model, the levels
// of their fundamentals and third harmonics as square-wave peak levels,
// the level curves spread over all bins, and the g1 gains in dB.
#pragma once

#include "analysis/work_areas.h"
#include "nam/dsp.h"

namespace ombrel {

// The tone of `bin` cycles per 8192 samples, amplitude 1, phase 0:
// tone[n] = sin(float(n) * w) in single precision, w = bin * 2pi / 8192
// rounded to single precision. `count` samples.
void fillTone(int bin, float* tone, int count);

// Tone i's kToneLength samples, fillTone's for ToneTest_FftBins[i]: copied
// from the samples the process keeps when `keep` (computed at the first
// call that keeps them, and never freed), computed otherwise and whenever
// the memory to keep them could not be had.
void toneSamples(int i, float* tone, bool keep);

// Peak level of the square wave whose harmonic of order `harmonic` (1 or 3)
// has the amplitude that `power` (a bin of an unscaled 8192-point power
// spectrum) shows: sqrt(power) * harmonic * pi/4 / 4096.
float squareWaveLevel(float power, int harmonic);

// Tone i's level from the model's output for it (kToneLength floats):
// `offset` taken off each sample and DC removed with the running `dcState`
// (both in place), then the power spectrum of the analysed 8192 samples
// into `spectrum` (4096 floats), and levels[i] (and levelsThird[i] for the
// first 83 tones) from the bins of the tone and of its third harmonic.
// Returns false, writing no level, when the spectrum could not be taken.
bool measureToneLevel(int i, float offset, float* output, float* dcState, float* spectrum, float* levels,
                      float* levelsThird);

// Plays the 94 tones (toneSamples, kept when `keepTones`) through `model` (null: processing skipped, the output
// buffer keeps what it holds), taking `offset` off each output sample and
// removing DC with the running `dcState`, and
// writes levels (94) and levelsThird (83). tone and output hold
// kToneLength floats, spectrum 4096 (scratch). Returns false, stopping at
// that tone, when a spectrum could not be taken.
bool measureToneLevels(nam::DSP* model, float offset, float* tone, float* output, float* dcState, float* spectrum,
                       float* levels, float* levelsThird, bool keepTones = false);

// Divides each level by the DC remover's bounded gain at the bin it was
// measured at (the tone's bin, or three times it for the third harmonics).
void compensateToneLevels(float* levels, float* levelsThird);

// curve[n] for bins[0] <= n < bins[count-1]: linear in the bin number between
// neighbouring points (bins[i], values[i]). Other bins are not written.
void interpolateLinearInBin(const int* bins, const float* values, int count, float* curve);

// F over 4096 bins from the 94 fundamental levels: the first level below bin
// 10, the last from bin 2488 on.
void fundamentalCurve(const float* levels, float* F);
// T over 4096 bins from the 83 third-harmonic levels: 0 below bin 30, the
// last level from bin 3951 on.
void thirdHarmonicCurve(const float* levelsThird, float* T);
// K[n] = the larger of F[n] and T[n].
void combineCurves(const float* F, const float* T, float* K);
// gainsDb[i] = 20 log10(S[b] / K[b]) at each tone bin b (94 entries).
void g1Gains(const float* S, const float* K, float* gainsDb);

// The rest of the stage once a.toneLevels and a.toneLevelsThird hold the
// measured levels: their division by the DC remover's gain when
// `compensateDc`, the curves a.fundamental, a.third and a.combined, and
// a.g1GainsDb from a.smoothed.
void toneCurves(WorkAreas& a, bool compensateDc);

// The stage as a serial run performs it, on `a`: the tones (through a.tone,
// a.output, a.outputOffset, a.dcState and a.toneSpectrum) into a.toneLevels and
// a.toneLevelsThird (divided by the DC remover's gain when `compensateDc`),
// the curves a.fundamental, a.third and a.combined, and a.g1GainsDb from
// a.smoothed. Returns false when a tone's spectrum could not be taken; the
// levels written so far keep their new values.
bool toneTestStage(nam::DSP* model, WorkAreas& a, bool compensateDc, bool keepTones = false);

}  // namespace ombrel
