// One transform size with its twiddle table, for code that runs many
// transforms of that size: the table is built once, each transform is one
// call of the kernels in spectral/fft.h with their scaling and layout.
#pragma once

#include <vector>

namespace ombrel {

class FftPlan {
public:
  // `points`: a power of two, at least 4 (the kernels' sizes).
  explicit FftPlan(int points);

  int points() const { return points_; }

  // Forward (unscaled) and inverse (scaled by 1/points) transforms of
  // points() interleaved complex values; `x` is used as work space and
  // overwritten, `y` receives the result and must not overlap `x`.
  void forward(float* x, float* y) const;
  void inverse(float* x, float* y) const;

private:
  int points_;
  int nMin_;
  std::vector<float> twiddles_;
};

}  // namespace ombrel
