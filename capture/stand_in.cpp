/*
 * Passes audio through g1, a hard clamp to -1..1 and g2, in that order; reset() must come before
 * an unrelated signal.
 */
#include "capture/stand_in.h"

#include <algorithm>

namespace ombrel::capture {

StandIn::StandIn(const Capture& capture) : g1_(capture.g1), g2_(capture.g2) {}

void StandIn::reset() {
  g1_.reset();
  g2_.reset();
}

void StandIn::process(const float* input, float* output, std::size_t frames) {
  between_.resize(frames);
  g1_.process(input, between_.data(), frames);
  for (float& v : between_) v = std::clamp(v, -1.0f, 1.0f);
  g2_.process(between_.data(), output, frames);
}

}  // namespace ombrel::capture
