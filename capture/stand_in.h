// The capture's stand-in for its model: g1, then a hard limit at +-1, then
// g2, each filter by FFT overlap-save (no latency, any block length).
#pragma once

#include "capture/capture.h"
#include "spectral/fir_filter.h"

#include <cstddef>
#include <vector>

namespace ombrel::capture {

class StandIn {
public:
  explicit StandIn(const Capture& capture);
  void process(const float* input, float* output, std::size_t frames);
  // Silence before the next sample.
  void reset();

private:
  FirFilter g1_;
  FirFilter g2_;
  std::vector<float> between_;
};

}  // namespace ombrel::capture
