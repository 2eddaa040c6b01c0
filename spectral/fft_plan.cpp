/*
 * Binds one transform size to its table and n_min, so both directions call the kernels with
 * matching arguments.
 */
#include "spectral/fft_plan.h"

#include "spectral/fft.h"

#include <stdexcept>
#include <string>

namespace ombrel {

FftPlan::FftPlan(int points) : points_(points), nMin_(fftNMin(points)) {
  // Clearing the lowest set bit leaves zero only for a power of two: 12 & 11 is 8, so 12 is
  // refused.
  if (points < 4 || (points & (points - 1)) != 0)
    throw std::invalid_argument("no transform of " + std::to_string(points) + " points");
  twiddles_.resize(static_cast<std::size_t>(twiddleFloatCount(points)));
  buildTwiddleTable(points, twiddles_.data());
}

void FftPlan::forward(float* x, float* y) const {
  DSPF_sp_fftSPxSP_natural(points_, x, twiddles_.data(), y, nMin_, points_);
}

void FftPlan::inverse(float* x, float* y) const {
  DSPF_sp_ifftSPxSP_natural(points_, x, twiddles_.data(), y, nMin_, points_);
}

}  // namespace ombrel
