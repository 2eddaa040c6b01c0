#include "analysis/dc_remover.h"

#include <cmath>

namespace ombrel {

void removeDc(float* samples, int count, float* state) {
  float x1 = state[0];
  float x2 = state[1];
  float y1 = state[2];
  float y2 = state[3];
  for (int n = 0; n < count; ++n) {
    const float x = samples[n];
    const float forward = std::fma(x2, kDcB2, std::fma(x, kDcB0, x1 * kDcB1));
    const float feedback = std::fma(y1, kDcA1, y2 * kDcA2);
    const float y = forward - feedback;
    samples[n] = y;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
  }
  state[0] = x1;
  state[1] = x2;
  state[2] = y1;
  state[3] = y2;
}

}  // namespace ombrel
