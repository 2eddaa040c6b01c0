// The capture's stand-in: g1, the hard limit, g2.
#include "capture/stand_in.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(StandIn, LimitsBetweenTheTwoFilters) {
  // g1 = 10 (one tap), g2 = a two-tap average: a full-scale input becomes a
  // square of +-1 between them, so the output never exceeds 1.
  ombrel::capture::Capture capture;
  capture.g1 = {10.0f};
  capture.g2 = {0.5f, 0.5f};
  ombrel::capture::StandIn standIn(capture);
  const std::vector<float> x = {0.01f, 0.05f, 0.2f, -0.2f, -0.01f};
  std::vector<float> y(x.size());
  standIn.process(x.data(), y.data(), x.size());
  const std::vector<float> expected = {0.05f, 0.3f, 0.75f, 0.0f, -0.55f};
  for (std::size_t n = 0; n < x.size(); ++n) EXPECT_NEAR(y[n], expected[n], 1e-6f) << n;
}

}  // namespace
