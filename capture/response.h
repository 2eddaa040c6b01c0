// Frequency responses of a capture's filters (taps in time order).
#pragma once

#include "analysis/analysis.h"
#include "capture/capture.h"
#include "spectral/spectrum.h"

#include <span>
#include <vector>

namespace ombrel::capture {

// Gain in dB of FIR `taps` at `hz` for a rate of `rate`, by a direct DFT.
double firGainDb(std::span<const float> taps, double hz, double rate);

// Magnitude in dB of FIR `taps` at bins 0..kSpectrumBins - 1 of the
// analysis's kSpectrumSize-point transform (bin k at k * rate / 8192);
// taps beyond the transform's length are left out.
std::vector<double> magnitudeDb(std::span<const float> taps);

// A curve of finite points, frequency ascending.
struct Curve {
  std::vector<double> hz;
  std::vector<double> db;
};

// What a picture of one measurement shows, at the model's rate.
struct MeasurementCurves {
  // Per bin from kLowHz to kHighHz: the measured small-signal response, the
  // capture's g1, g2 and their product g1 * g2 (magnitudeDb).
  Curve measured, g1, g2, product;
  // Per tone: g1's gain at the tone, the tone's output level (its
  // fundamental as a square wave's peak, dB), and its third harmonic's
  // level up to kHighHz.
  Curve toneGains, toneLevels, thirdLevels;
};

inline constexpr double kLowHz = 20.0;
inline constexpr double kHighHz = 20000.0;

MeasurementCurves measurementCurves(const Capture& capture, const AnalysisIntermediates& found, double rate);

}  // namespace ombrel::capture
