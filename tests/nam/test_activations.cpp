// Activation functions: registry, element values, NaN rules, accuracy of the
// vectorized functions and the matrix and block forms.
#include "nam/activations.h"
#include "reference_models.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using nam::activations::Activation;

// Works on its own copy of x, as a run of length 1. An unknown name records a failure and returns
// x unchanged; ASSERT_NE cannot be used because it needs a function returning void.
float apply_one(const std::string& name, float x) {
  Activation* a = Activation::get_activation(name);
  EXPECT_NE(a, nullptr) << name;
  if (a != nullptr) a->apply(&x, 1);
  return x;
}

// Distance in units in the last place between two finite floats.
std::int64_t ulp_distance(float a, float b) {
  // Maps floats to integers in numeric order. The bit patterns of negative floats grow with
  // magnitude, so they are mirrored: -0.0 becomes 0, like +0.0, and the smallest negative
  // subnormal becomes -1. Neighbouring floats thus differ by 1, even across zero.
  auto ordered = [](float f) {
    const std::int32_t i = std::bit_cast<std::int32_t>(f);
    return i < 0 ? static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min()) - i
                 : static_cast<std::int64_t>(i);
  };
  // The difference is taken in 64 bits, since two floats of opposite sign can lie further apart
  // than 32 bits hold.
  const std::int64_t d = ordered(a) - ordered(b);
  return d < 0 ? -d : d;
}

TEST(ActivationRegistry, ReturnsTheSharedInstanceForExactNames) {
  EXPECT_EQ(Activation::get_activation("Tanh"), &nam::activations::TANH);
  EXPECT_EQ(Activation::get_activation("Hardtanh"), &nam::activations::HARD_TANH);
  EXPECT_EQ(Activation::get_activation("Fasttanh"), &nam::activations::FAST_TANH);
  EXPECT_EQ(Activation::get_activation("ReLU"), &nam::activations::RELU);
  EXPECT_EQ(Activation::get_activation("LeakyReLU"), &nam::activations::LEAKY_RELU);
  EXPECT_EQ(Activation::get_activation("Sigmoid"), &nam::activations::SIGMOID);
  EXPECT_EQ(Activation::_activations.size(), 6u);
  for (const char* name : {"tanh", "FastTanh", "HardTanh", "Relu", "", "Tanh "})
    EXPECT_EQ(Activation::get_activation(name), nullptr) << name;
  // A failed lookup must not add an entry, as operator[] on a map would.
  EXPECT_EQ(Activation::_activations.size(), 6u);
}

// A tolerance of 0 demands the exact float.
struct ValueCase {
  const char* name;
  float x;
  float expected;
  float tolerance;
};

TEST(ActivationValues, MatchTheElementFunctions) {
  // Fasttanh is a rational approximation that overshoots 1: for large x it tends to 0.82122666 /
  // 0.8146427, about 1.00808, which the case at 1e6 pins down.
  const ValueCase cases[] = {
      {"Fasttanh", 0.0f, 0.0f, 0.0f},
      {"Fasttanh", 1.0f, 0.76184f, 1e-5f},
      {"Fasttanh", -1.0f, -0.76184f, 1e-5f},
      {"Fasttanh", 2.0f, 0.96372f, 1e-5f},
      {"Fasttanh", 10.0f, 1.00033f, 1e-5f},
      {"Fasttanh", 1e6f, 1.0080818f, 1e-5f},
      {"Hardtanh", -3.0f, -1.0f, 0.0f},
      {"Hardtanh", 0.25f, 0.25f, 0.0f},
      {"Hardtanh", 7.0f, 1.0f, 0.0f},
      {"Hardtanh", -1.0f, -1.0f, 0.0f},
      {"ReLU", -2.0f, 0.0f, 0.0f},
      {"ReLU", 3.0f, 3.0f, 0.0f},
      {"LeakyReLU", -2.0f, -0.02f, 0.0f},
      {"LeakyReLU", 3.0f, 3.0f, 0.0f},
      {"Sigmoid", 0.0f, 0.5f, 0.0f},
      {"Sigmoid", 2.0f, 0.880797078f, 1e-7f},
      {"Sigmoid", -100.0f, 0.0f, 1e-30f},
      {"Sigmoid", 100.0f, 1.0f, 0.0f},
      {"Tanh", 0.0f, 0.0f, 0.0f},
      {"Tanh", 1.0f, 0.76159416f, 1e-6f},
      {"Tanh", -0.5f, -0.46211716f, 1e-6f},
      {"Tanh", 20.0f, 1.0f, 1e-6f},
  };
  for (const ValueCase& c : cases)
    EXPECT_NEAR(apply_one(c.name, c.x), c.expected, c.tolerance) << c.name << "(" << c.x << ")";
  // LeakyReLU's slope is the float nearest 0.01, applied in float.
  EXPECT_EQ(apply_one("LeakyReLU", -2.0f), -2.0f * 0.01f);
}

TEST(ActivationValues, NaNAndSignedZeroRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // NaN compares false with 0, so x > 0 ? x : 0 yields 0 for it; the functions in the loop below
  // must pass NaN on instead.
  EXPECT_EQ(apply_one("ReLU", nan), 0.0f);
  // Checked through the sign bit because -0.0f == 0.0f would hide a negative zero.
  EXPECT_FALSE(std::signbit(apply_one("ReLU", -0.0f)));
  for (const char* name : {"Hardtanh", "LeakyReLU", "Tanh", "Sigmoid", "Fasttanh"})
    EXPECT_TRUE(std::isnan(apply_one(name, nan))) << name;
  EXPECT_NEAR(apply_one("Tanh", inf), 1.0f, 1e-6f);
  EXPECT_NEAR(apply_one("Tanh", -inf), -1.0f, 1e-6f);
  EXPECT_EQ(apply_one("Sigmoid", inf), 1.0f);
  EXPECT_NEAR(apply_one("Sigmoid", -inf), 0.0f, 1e-30f);
  EXPECT_EQ(apply_one("Hardtanh", inf), 1.0f);
  EXPECT_EQ(apply_one("Hardtanh", -inf), -1.0f);
}

TEST(ActivationValues, FasttanhAndHardtanhAreOdd) {
  for (float x : {0.1f, 0.5f, 1.0f, 3.0f, 1e3f}) {
    EXPECT_EQ(apply_one("Fasttanh", -x), -apply_one("Fasttanh", x)) << x;
    EXPECT_EQ(apply_one("Hardtanh", -x), -apply_one("Hardtanh", x)) << x;
  }
}

// The bound stated in the header, over a dense sweep: within 6 ULP (tanh) or
// 4 ULP (sigmoid) of the
// correctly rounded value, or within 1e-7 absolute where the result is tiny.
struct AccuracyCase {
  const char* name;
  // Evaluated in double; the test rounds the result to float before comparing.
  double (*exact)(double);
  std::int64_t max_ulp;
};

TEST(ActivationAccuracy, VectorizedFunctionsStayWithinTheirBound) {
  const AccuracyCase cases[] = {
      {"Tanh", [](double x) { return std::tanh(x); }, 6},
      {"Sigmoid", [](double x) { return 1.0 / (1.0 + std::exp(-x)); }, 4},
  };
  std::vector<float> xs;
  // A step of 1/4096 is exact in binary, so the sum gathers no rounding error and reaches 20
  // itself.
  for (double x = -20.0; x <= 20.0; x += 1.0 / 4096.0) xs.push_back(static_cast<float>(x));
  // Steps of one percent cover the small magnitudes of both signs, which the even grid above
  // barely samples.
  for (float x = 1e-8f; x < 1.0f; x *= 1.01f) {
    xs.push_back(x);
    xs.push_back(-x);
  }
  for (const AccuracyCase& c : cases) {
    std::vector<float> ys = xs;
    // One call over the whole sweep, so that the values go through the vectorized path.
    Activation::get_activation(c.name)->apply(ys.data(), static_cast<long>(ys.size()));
    std::int64_t worst = 0;
    float worst_x = 0.0f;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const float exact = static_cast<float>(c.exact(xs[i]));
      // Near zero an ULP is so small that the count means little: at 1e-8 an error of 1e-7 would
      // be about a hundred million ULP. A NaN result fails this comparison, so it is not skipped
      // and shows up as a huge distance.
      if (std::fabs(static_cast<double>(ys[i]) - exact) <= 1e-7) continue;
      const std::int64_t d = ulp_distance(ys[i], exact);
      if (d > worst) {
        worst = d;
        worst_x = xs[i];
      }
    }
    EXPECT_LE(worst, c.max_ulp) << c.name << " worst at x = " << worst_x;
  }
}

TEST(ActivationApply, ResultDoesNotDependOnPositionInTheRun) {
  // Runs of every length up to a few packets: each value must come out as it
  // does alone, whether it sits in a full packet or in the padded tail.
  const std::vector<float> values = nam_test::random_values(70, 7, 6.0f);
  for (const char* name : {"Tanh", "Sigmoid", "Fasttanh"}) {
    std::vector<float> alone = values;
    for (float& v : alone) v = apply_one(name, v);
    // 15, 16 and 17 lie on both sides of a multiple of 4, 8 and 16, so the tail is nearly full,
    // absent and a single value for packets of those widths.
    for (std::size_t length : {1u, 3u, 15u, 16u, 17u, 33u, 70u}) {
      std::vector<float> run(values.begin(), values.begin() + static_cast<long>(length));
      Activation::get_activation(name)->apply(run.data(), static_cast<long>(length));
      for (std::size_t i = 0; i < length; ++i) EXPECT_EQ(run[i], alone[i]) << name << " length " << length;
    }
  }
}

TEST(ActivationApply, MatrixAndBlockFormsCoverExactlyTheirValues) {
  Eigen::MatrixXf m(3, 4);
  // The values are given row by row, but Eigen stores them by column: -3, -2, -4 come first in
  // memory.
  m << -3, -0.5, 0.5, 3, -2, -1, 1, 2, -4, 0.25, 4, 0;
  Eigen::MatrixXf whole = m;
  nam::activations::HARD_TANH.apply(whole);
  for (long i = 0; i < 3; ++i)
    for (long j = 0; j < 4; ++j) EXPECT_EQ(whole(i, j), std::fmin(1.0f, std::fmax(-1.0f, m(i, j))));

  // Two rows of one column: only those two values change.
  Eigen::MatrixXf part = m;
  // Rows 1 and 2 of column 0 hold -2 and -4, which clamp to -1. The -3 just before them in memory
  // would also clamp, so its survival shows that the block's start is respected.
  nam::activations::HARD_TANH.apply(part.block(1, 0, 2, 1));
  Eigen::MatrixXf expected = m;
  expected(1, 0) = -1.0f;
  expected(2, 0) = -1.0f;
  EXPECT_EQ(part, expected);

  // Whole columns through the inner-panel form.
  Eigen::MatrixXf cols = m;
  // Columns 1 and 2 are six adjacent values, of which -0.5 and -1 become 0. The negative values of
  // column 0 must stay.
  nam::activations::RELU.apply(cols.middleCols(1, 2));
  expected = m;
  for (long i = 0; i < 3; ++i)
    for (long j = 1; j < 3; ++j) expected(i, j) = m(i, j) > 0.0f ? m(i, j) : 0.0f;
  EXPECT_EQ(cols, expected);

  // A size of 0 leaves the data as it was.
  float x = -5.0f;
  // ReLU would turn -5 into 0 if it touched even one value.
  nam::activations::RELU.apply(&x, 0);
  EXPECT_EQ(x, -5.0f);
}

}  // namespace
