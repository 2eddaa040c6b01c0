// Causal FIR filter by FFT overlap-save on chunks of up to a power of two
// at least as long as the filter: no latency, any block length per call.
#pragma once

#include "spectral/fft_plan.h"

#include <cstddef>
#include <span>
#include <vector>

namespace ombrel {

class FirFilter {
public:
  // `taps` in time order, sample 0 first; no taps is a filter of one zero tap.
  explicit FirFilter(std::span<const float> taps);
  void process(const float* input, float* output, std::size_t frames);
  // Forgets the input history (silence before the next sample).
  void reset();

private:
  void processChunk(const float* input, float* output, std::size_t frames);

  std::size_t taps_;
  std::size_t chunk_;            // largest chunk one transform handles
  FftPlan plan_;                 // 2 * chunk_ points
  std::vector<float> response_;  // transform of the zero-padded taps, interleaved complex
  std::vector<float> history_;   // last taps_ - 1 inputs, oldest first
  std::vector<float> work_;
  std::vector<float> spectrum_;
};

}  // namespace ombrel
