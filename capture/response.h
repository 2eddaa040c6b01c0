// Frequency responses of a capture's filters (taps in time order).
#pragma once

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

}  // namespace ombrel::capture
