#include "capture/fit.h"
#include "support/throws_exactly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace ombrel::capture {
namespace {

constexpr std::size_t kTaps = 1024;

// Uniform in [-1, 1) from the generator's raw output, which the standard
// fixes, unlike its distributions: the same fixture with every standard
// library.
double uniform(std::mt19937& gen) { return static_cast<double>(gen()) / 2147483648.0 - 1.0; }

// Decaying random taps with the given gain at sample 0 (each tap a sum of
// three uniforms, near enough to normal).
std::vector<float> decayingTaps(unsigned seed, double gain, double decay) {
  std::mt19937 gen(seed);
  std::vector<float> taps(kTaps);
  taps[0] = static_cast<float>(gain);
  for (std::size_t k = 1; k < kTaps; ++k) {
    const double draw = uniform(gen) + uniform(gen) + uniform(gen);
    taps[k] = static_cast<float>(gain * 0.3 * draw * std::exp(-static_cast<double>(k) / decay));
  }
  return taps;
}

std::vector<float> noise(unsigned seed, std::size_t length, double peak) {
  std::mt19937 gen(seed);
  std::vector<float> x(length);
  for (float& v : x) v = static_cast<float>(peak * uniform(gen));
  return x;
}

// Direct double-precision formulation: causal convolutions by loops.
std::vector<double> convolve(const std::vector<double>& taps, const std::vector<double>& x) {
  std::vector<double> y(x.size(), 0.0);
  for (std::size_t n = 0; n < x.size(); ++n)
    for (std::size_t k = 0; k < taps.size() && k <= n; ++k) y[n] += taps[k] * x[n - k];
  return y;
}

std::vector<double> toDouble(const std::vector<float>& v) { return {v.begin(), v.end()}; }

std::vector<double> standIn(const std::vector<double>& g1, const std::vector<double>& g2, const std::vector<float>& x) {
  std::vector<double> u = convolve(g1, toDouble(x));
  for (double& v : u) v = std::clamp(v, -1.0, 1.0);
  return convolve(g2, u);
}

double preEmphasisedEsr(const std::vector<float>& y, const std::vector<double>& yHat) {
  double error = 0.0, signal = 0.0, previousE = 0.0, previousY = 0.0;
  for (std::size_t n = 0; n < y.size(); ++n) {
    const double e = y[n] - yHat[n];
    error += (e - 0.85 * previousE) * (e - 0.85 * previousE);
    signal += (y[n] - 0.85 * previousY) * (y[n] - 0.85 * previousY);
    previousE = e;
    previousY = y[n];
  }
  return error / signal;
}

double directObjective(const std::vector<FitSignal>& signals, const std::vector<double>& g1,
                       const std::vector<double>& g2, const std::vector<float>& s1, const std::vector<float>& s2,
                       double penalty) {
  double sum = 0.0;
  for (const FitSignal& s : signals) sum += preEmphasisedEsr(s.target, standIn(g1, g2, s.input));
  double d1 = 0.0, d2 = 0.0, n1 = 0.0, n2 = 0.0;
  for (std::size_t k = 0; k < kTaps; ++k) {
    d1 += (g1[k] - s1[k]) * (g1[k] - s1[k]);
    d2 += (g2[k] - s2[k]) * (g2[k] - s2[k]);
    n1 += static_cast<double>(s1[k]) * s1[k];
    n2 += static_cast<double>(s2[k]) * s2[k];
  }
  return sum / static_cast<double>(signals.size()) + penalty * (d1 / n1 + d2 / n2);
}

// Three signals of different lengths: two lanes, a gap between two signals
// in one lane, and two transform blocks. Targets come from a stand-in with
// other taps, driven so that part of the samples clip.
struct Fixture {
  std::vector<float> trueG1 = decayingTaps(1, 3.0, 40.0), trueG2 = decayingTaps(2, 0.5, 80.0);
  std::vector<float> startG1 = decayingTaps(3, 2.5, 40.0), startG2 = decayingTaps(4, 0.6, 80.0);
  std::vector<FitSignal> signals;

  explicit Fixture(std::vector<std::size_t> lengths = {9000, 4000, 2500}) {
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      FitSignal s;
      s.input = noise(10 + static_cast<unsigned>(i), lengths[i], 0.2 + 0.3 * static_cast<double>(i));
      const std::vector<double> y = standIn(toDouble(trueG1), toDouble(trueG2), s.input);
      s.target.assign(y.begin(), y.end());
      signals.push_back(s);
    }
  }
};

TEST(FitObjective, ValueAndGradientAgreeWithDirectDoublePrecisionFormulation) {
  Fixture f;
  constexpr double kPenalty = 1e-3;
  FitObjective objective(f.signals, f.startG1, f.startG2, kPenalty);
  // A point away from the start, so that the penalty has a gradient too.
  std::vector<float> g1 = f.startG1, g2 = f.startG2;
  for (std::size_t k = 0; k < kTaps; k += 7) g1[k] *= 1.1f;
  std::vector<double> grad1(kTaps), grad2(kTaps);
  const double value = objective.evaluate(g1, g2, grad1, grad2);

  std::vector<double> d1 = toDouble(g1), d2 = toDouble(g2);
  const double direct = directObjective(f.signals, d1, d2, f.startG1, f.startG2, kPenalty);
  EXPECT_NEAR(value, direct, 1e-5 * direct);
  ASSERT_EQ(objective.signalErrors().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_NEAR(objective.signalErrors()[i], preEmphasisedEsr(f.signals[i].target, standIn(d1, d2, f.signals[i].input)),
                1e-5 * objective.signalErrors()[i]);

  // Central differences of the double objective on taps at the start, the
  // middle and the end of each filter.
  double largest = 0.0;
  for (std::size_t k = 0; k < kTaps; ++k) largest = std::max({largest, std::fabs(grad1[k]), std::fabs(grad2[k])});
  for (std::size_t filter = 0; filter < 2; ++filter) {
    std::vector<double>& taps = filter == 0 ? d1 : d2;
    const std::vector<double>& gradient = filter == 0 ? grad1 : grad2;
    for (std::size_t k : {0u, 1u, 5u, 300u, 1023u}) {
      const double h = 1e-6 * std::max(1.0, std::fabs(taps[k]));
      const double saved = taps[k];
      taps[k] = saved + h;
      const double plus = directObjective(f.signals, d1, d2, f.startG1, f.startG2, kPenalty);
      taps[k] = saved - h;
      const double minus = directObjective(f.signals, d1, d2, f.startG1, f.startG2, kPenalty);
      taps[k] = saved;
      const double difference = (plus - minus) / (2 * h);
      EXPECT_NEAR(gradient[k], difference, 1e-5 * largest + 1e-4 * std::fabs(difference))
          << "filter " << filter + 1 << " tap " << k;
    }
  }
}

TEST(FitObjective, SolvedG2IsTheMinimumForItsG1) {
  Fixture f;
  // With the true g1 the solve recovers the true g2 (the targets are the
  // stand-in's own output, rounded to float).
  FitObjective exact(f.signals, f.startG1, f.startG2, 0.0);
  const std::vector<float> recovered = exact.solveG2(f.trueG1, f.startG2);
  double largest = 0.0, deviation = 0.0;
  for (std::size_t k = 0; k < kTaps; ++k) {
    largest = std::max(largest, std::fabs(static_cast<double>(f.trueG2[k])));
    deviation = std::max(deviation, std::fabs(static_cast<double>(recovered[k]) - f.trueG2[k]));
  }
  EXPECT_LT(deviation, 1e-4 * largest);

  // With another g1 (other samples clip) and the penalty anchored at the
  // start's g2, the objective's own gradient in g2 vanishes at the solution.
  constexpr double kPenalty = 1e-3;
  FitObjective objective(f.signals, f.startG1, f.startG2, kPenalty);
  std::vector<double> grad1(kTaps), grad2(kTaps), startGrad2(kTaps);
  const double before = objective.evaluate(f.startG1, f.startG2, grad1, startGrad2);
  const std::vector<float> solved = objective.solveG2(f.startG1, f.startG2);
  const double after = objective.evaluate(f.startG1, solved, grad1, grad2);
  EXPECT_LT(after, before);
  double startNorm = 0.0, norm = 0.0;
  for (std::size_t k = 0; k < kTaps; ++k) {
    startNorm += startGrad2[k] * startGrad2[k];
    norm += grad2[k] * grad2[k];
  }
  EXPECT_LT(std::sqrt(norm), 1e-4 * std::sqrt(startNorm));
}

TEST(FitObjective, RefusesUnusableInput) {
  const std::vector<float> taps(kTaps, 0.1f), shorter(kTaps - 1, 0.1f);
  const FitSignal good{{0.5f, -0.5f, 0.25f}, {0.1f, 0.2f, -0.1f}};
  struct Case {
    std::vector<FitSignal> signals;
    const std::vector<float>* g2;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{}, &taps, "the fit has no material"},
      {{good}, &shorter, "the start filters are empty or differ in length"},
      {{{{}, {}}}, &taps, "a fit signal is empty or its target differs in length from its input"},
      {{{{1.0f, 2.0f}, {1.0f}}}, &taps, "a fit signal is empty or its target differs in length from its input"},
      {{{{1.0f, NAN}, {1.0f, 1.0f}}}, &taps, "a fit signal holds values that are not finite"},
      {{{{1.0f, 1.0f}, {0.0f, 0.0f}}}, &taps, "a fit signal's target is silent"},
  };
  for (const Case& c : cases)
    EXPECT_THAT([&] { FitObjective(c.signals, taps, *c.g2, 0.0); },
                test::ThrowsExactly<std::invalid_argument>(c.message));
}

TEST(FitTaps, RecoversTapsOfTheStandInsOwnFormDeterministically) {
  Fixture f({20000, 20000});
  FitObjective objective(f.signals, f.startG1, f.startG2, 1e-9);
  FitSettings settings;
  settings.maxEvaluations = 400;
  const FitOutcome outcome = fitTaps(objective, settings);
  EXPECT_GT(outcome.startObjective, 1e-2);
  EXPECT_LT(outcome.objective, 1e-4) << describeStop(outcome.stop) << " " << outcome.stopDetail;
  EXPECT_LE(outcome.evaluations, settings.maxEvaluations);
  EXPECT_GT(outcome.iterations, 0);
  // The outcome's objective is that of its taps.
  EXPECT_DOUBLE_EQ(objective.evaluate(outcome.g1, outcome.g2), outcome.objective);

  settings.maxEvaluations = 20;
  const FitOutcome first = fitTaps(objective, settings), second = fitTaps(objective, settings);
  EXPECT_EQ(first.stop, FitStop::EvaluationLimit);
  EXPECT_EQ(first.evaluations, 20);
  EXPECT_EQ(first.g1, second.g1);
  EXPECT_EQ(first.g2, second.g2);
  EXPECT_LT(first.objective, first.startObjective);
}

}  // namespace
}  // namespace ombrel::capture
