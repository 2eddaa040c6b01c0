#include "capture/fit.h"

#include "analysis/work_areas.h"
#include "nam/dsp.h"
#include "spectral/fft.h"

#include <Eigen/Core>
#include <Eigen/Dense>
#include <LBFGS.h>
#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace ombrel::capture {

namespace {

constexpr double kPreEmphasis = 0.85;

// Complex multiply-accumulate helpers on interleaved arrays of `points`.
void multiply(const float* a, const float* b, float* out, int points) {
  for (int k = 0; k < points; ++k) {
    const float ar = a[2 * k], ai = a[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
    out[2 * k] = ar * br - ai * bi;
    out[2 * k + 1] = ar * bi + ai * br;
  }
}

// out = a * conj(b)
void multiplyConjugate(const float* a, const float* b, float* out, int points) {
  for (int k = 0; k < points; ++k) {
    const float ar = a[2 * k], ai = a[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
    out[2 * k] = ar * br + ai * bi;
    out[2 * k + 1] = ai * br - ar * bi;
  }
}

// sum += a * conj(b), in double
void accumulateConjugate(const float* a, const float* b, double* sum, int points) {
  for (int k = 0; k < points; ++k) {
    const double ar = a[2 * k], ai = a[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
    sum[2 * k] += ar * br + ai * bi;
    sum[2 * k + 1] += ai * br - ar * bi;
  }
}

bool allFinite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

double squaredNorm(std::span<const float> values) {
  double sum = 0.0;
  for (float v : values) sum += static_cast<double>(v) * v;
  return sum;
}

}  // namespace

FitObjective::FitObjective(std::vector<FitSignal> signals, std::span<const float> startG1,
                           std::span<const float> startG2, double penalty)
    : taps_(startG1.size()), penalty_(penalty) {
  if (taps_ == 0) throw std::invalid_argument("the start filters are empty or differ in length");
  setStart(startG1, startG2);
  if (signals.empty()) throw std::invalid_argument("the fit has no material");
  if (!(penalty >= 0.0) || !std::isfinite(penalty))
    throw std::invalid_argument("the fit's penalty is not a finite, non-negative number");

  // Transform size: at least eight times the taps, so that most of each
  // transform is new samples.
  points_ = 8;
  while (static_cast<std::size_t>(points_) < 8 * taps_) points_ *= 2;
  block_ = static_cast<std::size_t>(points_) - taps_;

  // Signals go, in order, to the lane that is shorter so far, each after a
  // gap of twice the taps of silence so that no signal's output or gradient
  // reaches into the next.
  const std::size_t gap = 2 * taps_;
  std::size_t laneEnd[2] = {0, 0};
  for (const FitSignal& s : signals) {
    if (s.input.empty() || s.target.size() != s.input.size())
      throw std::invalid_argument("a fit signal is empty or its target differs in length from its input");
    if (!allFinite(s.input) || !allFinite(s.target))
      throw std::invalid_argument("a fit signal holds values that are not finite");
    const std::size_t lane = laneEnd[1] < laneEnd[0] ? 1 : 0;
    const std::size_t start = laneEnd[lane] == 0 ? 0 : laneEnd[lane] + gap;
    double energy = 0.0, previous = 0.0;
    for (float y : s.target) {
      const double p = y - kPreEmphasis * previous;
      energy += p * p;
      previous = y;
    }
    if (!(energy > 0.0)) throw std::invalid_argument("a fit signal's target is silent");
    windows_.push_back({lane, start, s.input.size(), energy});
    laneEnd[lane] = start + s.input.size();
  }
  blocks_ = (std::max(laneEnd[0], laneEnd[1]) + block_ - 1) / block_;
  laneLength_ = blocks_ * block_;

  const std::size_t m = static_cast<std::size_t>(points_);
  std::vector<float> input(2 * laneLength_, 0.0f);
  target_.assign(2 * laneLength_, 0.0f);
  for (std::size_t i = 0; i < signals.size(); ++i) {
    const Window& w = windows_[i];
    for (std::size_t n = 0; n < w.length; ++n) {
      input[2 * (w.start + n) + w.lane] = signals[i].input[n];
      target_[2 * (w.start + n) + w.lane] = signals[i].target[n];
    }
  }
  signals.clear();

  twiddles_.resize(static_cast<std::size_t>(twiddleFloatCount(points_)));
  buildTwiddleTable(points_, twiddles_.data());
  work_.assign(2 * m, 0.0f);
  out_.assign(2 * m, 0.0f);
  spectrum1_.assign(2 * m, 0.0f);
  spectrum2_.assign(2 * m, 0.0f);
  accumulate1_.assign(2 * m, 0.0);
  accumulate2_.assign(2 * m, 0.0);

  // The input's blocks with their history (overlap-save), transformed once.
  inputSpectra_.assign(blocks_ * 2 * m, 0.0f);
  for (std::size_t b = 0; b < blocks_; ++b) {
    std::fill(work_.begin(), work_.end(), 0.0f);
    for (std::size_t i = 0; i < m; ++i) {
      const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(b * block_ + i) - static_cast<std::ptrdiff_t>(taps_);
      if (n < 0) continue;
      work_[2 * i] = input[2 * static_cast<std::size_t>(n)];
      work_[2 * i + 1] = input[2 * static_cast<std::size_t>(n) + 1];
    }
    DSPF_sp_fftSPxSP_natural(points_, work_.data(), twiddles_.data(), inputSpectra_.data() + b * 2 * m,
                             fftNMin(points_), points_);
  }
  clippedSpectra_.assign(blocks_ * 2 * m, 0.0f);
  u_.assign(2 * laneLength_, 0.0f);
  yHat_.assign(2 * (laneLength_ + m), 0.0f);
  r_.assign(2 * (laneLength_ + m), 0.0f);
  signalErrors_.assign(windows_.size(), 0.0);
}

void FitObjective::setStart(std::span<const float> g1, std::span<const float> g2) {
  if (g1.size() != taps_ || g2.size() != taps_)
    throw std::invalid_argument("the start filters are empty or differ in length");
  if (!allFinite(g1) || !allFinite(g2))
    throw std::invalid_argument("the start filters hold values that are not finite");
  startG1_.assign(g1.begin(), g1.end());
  startG2_.assign(g2.begin(), g2.end());
  const double norm1 = squaredNorm(g1), norm2 = squaredNorm(g2);
  startNorm1_ = norm1 > 0.0 ? norm1 : 1.0;
  startNorm2_ = norm2 > 0.0 ? norm2 : 1.0;
}

std::vector<float> FitObjective::solveG2(std::span<const float> g1, std::span<const float> anchorG2) {
  if (g1.size() != taps_ || anchorG2.size() != taps_)
    throw std::invalid_argument("the filters differ in length from the start's");
  const std::vector<float> silent(taps_, 0.0f);
  evaluate(g1, silent);  // u = g1 * x for every signal
  const Eigen::Index k = static_cast<Eigen::Index>(taps_);
  Eigen::MatrixXd gram = Eigen::MatrixXd::Zero(k, k);  // lower triangle
  Eigen::VectorXd rhs = Eigen::VectorXd::Zero(k);
  Eigen::FFT<double> fft;
  std::vector<double> w;
  std::vector<std::complex<double>> packed, spectrum, correlations;
  const double count = static_cast<double>(windows_.size());
  for (const Window& win : windows_) {
    // w = P clip(u) and t = P y over the window, both zero before it (the
    // gap before a signal holds no drive), packed as w + i t.
    const std::size_t length = win.length;
    std::size_t points = 1;
    while (points < length + taps_) points *= 2;
    w.assign(length, 0.0);
    packed.assign(points, 0.0);
    double previousV = 0.0, previousY = 0.0;
    for (std::size_t n = 0; n < length; ++n) {
      const std::size_t at = 2 * (win.start + n) + win.lane;
      const double v = std::clamp(u_[at], -1.0f, 1.0f), y = target_[at];
      w[n] = v - kPreEmphasis * previousV;
      packed[n] = {w[n], y - kPreEmphasis * previousY};
      previousV = v;
      previousY = y;
    }
    fft.fwd(spectrum, packed);
    // With W and T the transforms of w and t: |W|^2 + i T conj(W), whose
    // inverse holds the autocorrelation of w in its real part and the
    // correlation of t with w in its imaginary part (the padding keeps both
    // from wrapping at lags below the taps).
    correlations.resize(points);
    for (std::size_t f = 0; f < points; ++f) {
      const std::complex<double> z = spectrum[f], mirror = std::conj(spectrum[(points - f) % points]);
      const std::complex<double> wf = 0.5 * (z + mirror), tf = std::complex<double>(0.0, -0.5) * (z - mirror);
      correlations[f] = std::norm(wf) + std::complex<double>(0.0, 1.0) * (tf * std::conj(wf));
    }
    fft.inv(spectrum, correlations);
    // The error sums over the window only, so the Gram matrix is the
    // autocorrelation less the products that fall past the window's end:
    // G[a + 1][b + 1] = G[a][b] - w[L - 1 - a] w[L - 1 - b], G[d][0] = R(d).
    const double weight = 1.0 / (win.energy * count);
    const auto tail = [&](std::size_t back) { return back < length ? w[length - 1 - back] : 0.0; };
    for (std::size_t d = 0; d < taps_; ++d) {
      double value = spectrum[d].real();
      for (std::size_t b = 0; b + d < taps_; ++b) {
        gram(static_cast<Eigen::Index>(b + d), static_cast<Eigen::Index>(b)) += weight * value;
        value -= tail(b + d) * tail(b);
      }
      rhs[static_cast<Eigen::Index>(d)] += weight * spectrum[d].imag();
    }
  }
  const double anchorNorm = squaredNorm(anchorG2);
  const double ridge = penalty_ / (anchorNorm > 0.0 ? anchorNorm : 1.0);
  for (Eigen::Index i = 0; i < k; ++i) {
    gram(i, i) += ridge;
    rhs[i] += ridge * anchorG2[static_cast<std::size_t>(i)];
  }
  const Eigen::LDLT<Eigen::MatrixXd, Eigen::Lower> solver(gram);
  std::vector<float> g2(anchorG2.begin(), anchorG2.end());
  if (solver.info() != Eigen::Success) return g2;
  const Eigen::VectorXd solution = solver.solve(rhs);
  if (!solution.allFinite()) return g2;
  for (std::size_t i = 0; i < taps_; ++i) g2[i] = static_cast<float>(solution[static_cast<Eigen::Index>(i)]);
  return g2;
}

void FitObjective::transformTaps(std::span<const float> taps, std::vector<float>& spectrum) {
  std::fill(work_.begin(), work_.end(), 0.0f);
  for (std::size_t i = 0; i < taps_; ++i) work_[2 * i] = taps[i];
  DSPF_sp_fftSPxSP_natural(points_, work_.data(), twiddles_.data(), spectrum.data(), fftNMin(points_), points_);
}

void FitObjective::guard(std::vector<double> references, double weight) {
  if (!references.empty() && references.size() != windows_.size())
    throw std::invalid_argument("the guard needs one reference per signal");
  for (double r : references)
    if (!(r > 0.0) || !std::isfinite(r)) throw std::invalid_argument("a guard reference is not a positive number");
  guardReferences_ = std::move(references);
  guardWeight_ = weight;
}

double FitObjective::evaluate(std::span<const float> g1, std::span<const float> g2, std::span<double> gradientG1,
                              std::span<double> gradientG2) {
  if (g1.size() != taps_ || g2.size() != taps_)
    throw std::invalid_argument("the filters differ in length from the start's");
  const bool wantGradient = !gradientG1.empty() || !gradientG2.empty();
  if (wantGradient && (gradientG1.size() != taps_ || gradientG2.size() != taps_))
    throw std::invalid_argument("the gradient's length differs from the filters'");
  const std::size_t m = static_cast<std::size_t>(points_);
  const int nMin = fftNMin(points_);
  transformTaps(g1, spectrum1_);
  transformTaps(g2, spectrum2_);

  // Forward: u = g1 * x by overlap-save, v = clip(u), y^ = g2 * v by
  // overlap-add of v's blocks (whose transforms the gradient of g2 reuses).
  std::fill(yHat_.begin(), yHat_.end(), 0.0f);
  for (std::size_t b = 0; b < blocks_; ++b) {
    const std::size_t at = b * block_;
    multiply(inputSpectra_.data() + b * 2 * m, spectrum1_.data(), work_.data(), points_);
    DSPF_sp_ifftSPxSP_natural(points_, work_.data(), twiddles_.data(), out_.data(), nMin, points_);
    std::copy_n(out_.begin() + static_cast<std::ptrdiff_t>(2 * taps_), 2 * block_,
                u_.begin() + static_cast<std::ptrdiff_t>(2 * at));
    std::fill(work_.begin(), work_.end(), 0.0f);
    for (std::size_t i = 0; i < 2 * block_; ++i) work_[i] = std::clamp(u_[2 * at + i], -1.0f, 1.0f);
    float* clipped = clippedSpectra_.data() + b * 2 * m;
    DSPF_sp_fftSPxSP_natural(points_, work_.data(), twiddles_.data(), clipped, nMin, points_);
    multiply(clipped, spectrum2_.data(), work_.data(), points_);
    DSPF_sp_ifftSPxSP_natural(points_, work_.data(), twiddles_.data(), out_.data(), nMin, points_);
    // Samples from block_ + taps_ - 1 on are zero but for rounding.
    for (std::size_t i = 0; i < 2 * (block_ + taps_ - 1); ++i) yHat_[2 * at + i] += out_[i];
  }

  // Errors per signal; r = dJ/dy^ within each scored window, zero elsewhere.
  const double count = static_cast<double>(windows_.size());
  double value = 0.0;
  peakDrive_ = 0.0;
  std::fill(r_.begin(), r_.end(), 0.0f);
  for (std::size_t i = 0; i < windows_.size(); ++i) {
    const Window& w = windows_[i];
    const auto point = [&](std::size_t n) { return 2 * (w.start + n) + w.lane; };
    double sum = 0.0, previousE = 0.0, nextP = 0.0;
    for (std::size_t n = 0; n < w.length; ++n) {
      peakDrive_ = std::max(peakDrive_, static_cast<double>(std::fabs(u_[point(n)])));
      const double e = static_cast<double>(target_[point(n)]) - yHat_[point(n)];
      const double p = e - kPreEmphasis * previousE;
      sum += p * p;
      previousE = e;
    }
    signalErrors_[i] = sum / w.energy;
    value += signalErrors_[i] / count;
    // dJ/dESR of this signal: the mean's share, and the guard's where the
    // error lies above its reference.
    double slope = 1.0 / count;
    if (!guardReferences_.empty()) {
      const double excess = std::max(0.0, signalErrors_[i] / guardReferences_[i] - 1.0);
      value += guardWeight_ * excess * excess;
      slope += 2.0 * guardWeight_ * excess / guardReferences_[i];
    }
    if (!wantGradient) continue;
    // r[n] = -2 slope / energy * (p[n] - 0.85 p[n + 1]), p past the window 0;
    // p is formed again from the end backwards.
    const double scale = -2.0 * slope / w.energy;
    for (std::size_t n = w.length; n-- > 0;) {
      const double e = static_cast<double>(target_[point(n)]) - yHat_[point(n)];
      const double ePrevious = n > 0 ? static_cast<double>(target_[point(n - 1)]) - yHat_[point(n - 1)] : 0.0;
      const double p = e - kPreEmphasis * ePrevious;
      r_[point(n)] = static_cast<float>(scale * (p - kPreEmphasis * nextP));
      nextP = p;
    }
  }
  double distance1 = 0.0, distance2 = 0.0;
  for (std::size_t k = 0; k < taps_; ++k) {
    const double d1 = static_cast<double>(g1[k]) - startG1_[k], d2 = static_cast<double>(g2[k]) - startG2_[k];
    distance1 += d1 * d1;
    distance2 += d2 * d2;
  }
  value += penalty_ * (distance1 / startNorm1_ + distance2 / startNorm2_);
  if (!wantGradient) return value;

  // Backward, per block: R = transform of r from the block's start on
  // (taps_ samples into the next block), dJ/dg2 += conj(V) R;
  // s = g2 (x) r, w = s where |u| < 1; dJ/dg1 += W conj(X) with W the
  // transform of w placed after taps_ zeros, like the input's history.
  std::fill(accumulate1_.begin(), accumulate1_.end(), 0.0);
  std::fill(accumulate2_.begin(), accumulate2_.end(), 0.0);
  std::vector<float>& rSpectrum = yHat_;  // y^ is no longer needed: its first 2m floats hold R
  for (std::size_t b = 0; b < blocks_; ++b) {
    const std::size_t at = b * block_;
    std::copy_n(r_.begin() + static_cast<std::ptrdiff_t>(2 * at), 2 * m, work_.begin());
    DSPF_sp_fftSPxSP_natural(points_, work_.data(), twiddles_.data(), rSpectrum.data(), nMin, points_);
    accumulateConjugate(rSpectrum.data(), clippedSpectra_.data() + b * 2 * m, accumulate2_.data(), points_);
    multiplyConjugate(rSpectrum.data(), spectrum2_.data(), work_.data(), points_);
    DSPF_sp_ifftSPxSP_natural(points_, work_.data(), twiddles_.data(), out_.data(), nMin, points_);
    std::fill(work_.begin(), work_.end(), 0.0f);
    for (std::size_t i = 0; i < 2 * block_; ++i)
      work_[2 * taps_ + i] = std::fabs(u_[2 * at + i]) < 1.0f ? out_[i] : 0.0f;
    DSPF_sp_fftSPxSP_natural(points_, work_.data(), twiddles_.data(), out_.data(), nMin, points_);
    accumulateConjugate(out_.data(), inputSpectra_.data() + b * 2 * m, accumulate1_.data(), points_);
  }
  // The correlations' real parts sum the two lanes.
  const auto finish = [&](const std::vector<double>& sum, std::span<const float> g, std::span<const float> start,
                          double startNorm, std::span<double> gradient) {
    for (std::size_t i = 0; i < 2 * m; ++i) work_[i] = static_cast<float>(sum[i]);
    DSPF_sp_ifftSPxSP_natural(points_, work_.data(), twiddles_.data(), out_.data(), nMin, points_);
    for (std::size_t k = 0; k < taps_; ++k)
      gradient[k] = out_[2 * k] + 2.0 * penalty_ * (static_cast<double>(g[k]) - start[k]) / startNorm;
  };
  finish(accumulate1_, g1, startG1_, startNorm1_, gradientG1);
  finish(accumulate2_, g2, startG2_, startNorm2_, gradientG2);
  return value;
}

// ---------------------------------------------------------------- the optimiser

std::string describeStop(FitStop stop) {
  switch (stop) {
    case FitStop::Converged:
      return "converged";
    case FitStop::IterationLimit:
      return "iteration limit reached";
    case FitStop::EvaluationLimit:
      return "evaluation budget used up";
    case FitStop::LineSearch:
      return "line search failed";
    case FitStop::NotDescending:
      return "search direction did not descend";
    case FitStop::NotFinite:
      return "objective not finite";
  }
  return "unknown";
}

namespace {

struct BudgetUsed {};
struct NotFiniteValue {};
struct NoMoreProgress {};

// The optimiser's view: parameters are the taps divided by the start's norm,
// so that both filters start at unit length and the first step has a scale.
class Problem {
public:
  Problem(FitObjective& objective, const FitSettings& settings) : objective_(objective), settings_(settings) {
    const std::size_t k = objective.taps();
    scale1_ = std::sqrt(squaredNorm(objective.startG1()));
    scale2_ = std::sqrt(squaredNorm(objective.startG2()));
    if (!(scale1_ > 0.0)) scale1_ = 1.0;
    if (!(scale2_ > 0.0)) scale2_ = 1.0;
    g1_.resize(k);
    g2_.resize(k);
    gradient1_.resize(k);
    gradient2_.resize(k);
  }

  Eigen::VectorXd start() const {
    const std::size_t k = objective_.taps();
    Eigen::VectorXd x(static_cast<Eigen::Index>(2 * k));
    for (std::size_t i = 0; i < k; ++i) {
      x[static_cast<Eigen::Index>(i)] = objective_.startG1()[i] / scale1_;
      x[static_cast<Eigen::Index>(k + i)] = objective_.startG2()[i] / scale2_;
    }
    return x;
  }

  void taps(const Eigen::VectorXd& x, std::vector<float>& g1, std::vector<float>& g2) const {
    const std::size_t k = objective_.taps();
    g1.resize(k);
    g2.resize(k);
    for (std::size_t i = 0; i < k; ++i) {
      g1[i] = static_cast<float>(x[static_cast<Eigen::Index>(i)] * scale1_);
      g2[i] = static_cast<float>(x[static_cast<Eigen::Index>(k + i)] * scale2_);
    }
  }

  double operator()(const Eigen::VectorXd& x, Eigen::VectorXd& gradient) {
    if (evaluations >= settings_.maxEvaluations) throw BudgetUsed{};
    const std::size_t k = objective_.taps();
    taps(x, g1_, g2_);
    const double value = objective_.evaluate(g1_, g2_, gradient1_, gradient2_);
    ++evaluations;
    if (!std::isfinite(value)) {
      // A trial step too far: the line search shrinks it. Only a start that
      // is not finite ends the fit.
      if (evaluations == 1) throw NotFiniteValue{};
      gradient.setZero();
      return std::numeric_limits<double>::infinity();
    }
    for (std::size_t i = 0; i < k; ++i) {
      gradient[static_cast<Eigen::Index>(i)] = gradient1_[i] * scale1_;
      gradient[static_cast<Eigen::Index>(k + i)] = gradient2_[i] * scale2_;
    }
    if (evaluations == 1) startValue = value;
    if (value < bestValue) {
      bestValue = value;
      best = x;
    }
    if (settings_.progress) settings_.progress(evaluations, bestValue);
    if (settings_.checkpoint && settings_.checkpointEvery > 0 && evaluations % settings_.checkpointEvery == 0)
      checkpoint();
    return value;
  }

  // After each finished line search: counts the iteration and stops the
  // optimiser (by NoMoreProgress or BudgetUsed) when the objective has
  // improved by less than the set fraction over the last five iterations,
  // or the iterations are used up. LBFGSpp's own test of progress is
  // absolute for objectives below 1, as the ESR is.
  void iterationDone(double value) {
    ++iterations;
    recent.push_back(value);
    constexpr std::size_t kPast = 5;
    if (recent.size() > kPast) {
      const double before = recent[recent.size() - 1 - kPast];
      if (before - value <= settings_.relativeImprovement * std::fabs(before)) throw NoMoreProgress{};
    }
    if (iterations >= settings_.maxIterations) throw NoMoreProgress{};
  }

  void checkpoint() {
    taps(best, checkpointG1_, checkpointG2_);
    settings_.checkpoint(checkpointG1_, checkpointG2_);
  }

  int evaluations = 0;
  int iterations = 0;
  std::vector<double> recent;  // objective after each iteration of the current run
  double startValue = std::numeric_limits<double>::quiet_NaN();
  double bestValue = std::numeric_limits<double>::infinity();
  Eigen::VectorXd best;

private:
  FitObjective& objective_;
  const FitSettings& settings_;
  double scale1_ = 1.0, scale2_ = 1.0;
  std::vector<float> g1_, g2_, checkpointG1_, checkpointG2_;
  std::vector<double> gradient1_, gradient2_;
};

// LBFGSpp's backtracking line search that reports each finished search.
template <class Scalar>
class CountedLineSearch {
public:
  using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
  static void LineSearch(Problem& f, Scalar& fx, Vector& x, Vector& grad, Scalar& step, const Vector& drt,
                         const Vector& xp, const LBFGSpp::LBFGSParam<Scalar>& param) {
    LBFGSpp::LineSearchBacktracking<Scalar>::LineSearch(f, fx, x, grad, step, drt, xp, param);
    f.iterationDone(fx);
  }
};

}  // namespace

FitOutcome fitTaps(FitObjective& objective, const FitSettings& settings) {
  Problem problem(objective, settings);
  FitOutcome outcome;
  Eigen::VectorXd x = problem.start();
  problem.best = x;

  LBFGSpp::LBFGSParam<double> param;
  param.m = 10;
  param.epsilon = 0.0;  // progress is judged by iterationDone
  param.epsilon_rel = 0.0;
  param.linesearch = LBFGSpp::LBFGS_LINESEARCH_BACKTRACKING_WOLFE;  // keeps the curvature pairs positive
  param.max_linesearch = 30;

  // A line search that fails, typically at a kink, restarts the optimiser
  // from the best iterate with a fresh curvature memory, as long as the run
  // that failed gained something.
  double runStart = std::numeric_limits<double>::infinity();
  for (;;) {
    LBFGSpp::LBFGSSolver<double, CountedLineSearch> solver(param);
    double fx = 0.0;
    bool restart = false;
    problem.recent.clear();
    outcome.stopDetail.clear();
    try {
      solver.minimize(problem, x, fx);
      outcome.stop = FitStop::Converged;  // the gradient vanished
    } catch (const NoMoreProgress&) {
      outcome.stop = problem.iterations >= settings.maxIterations ? FitStop::IterationLimit : FitStop::Converged;
    } catch (const BudgetUsed&) {
      outcome.stop = FitStop::EvaluationLimit;
    } catch (const NotFiniteValue&) {
      outcome.stop = FitStop::NotFinite;
    } catch (const std::logic_error& e) {  // LBFGSpp: "the moving direction increases ..."
      outcome.stop = FitStop::NotDescending;
      outcome.stopDetail = e.what();
      restart = true;
    } catch (const std::runtime_error& e) {  // LBFGSpp: the line search's step or iterations ran out
      outcome.stop = FitStop::LineSearch;
      outcome.stopDetail = e.what();
      restart = true;
    }
    if (!restart || !(problem.bestValue < runStart) || problem.evaluations >= settings.maxEvaluations) break;
    runStart = problem.bestValue;
    x = problem.best;
  }
  if (settings.checkpoint && settings.checkpointEvery > 0) problem.checkpoint();
  outcome.iterations = problem.iterations;
  outcome.evaluations = problem.evaluations;
  outcome.startObjective = problem.startValue;
  outcome.objective = problem.bestValue;
  problem.taps(problem.best, outcome.g1, outcome.g2);
  return outcome;
}

// ---------------------------------------------------------------- a model's fit

namespace {

// Evaluations between the checkpoints at which the selection set is judged.
constexpr int kCheckpointEvery = 25;

struct Unusable {
  std::string why;
};

std::string levelText(double levelDb) {
  char text[32];
  std::snprintf(text, sizeof text, "%g dB", levelDb);
  return text;
}

std::string percentText(double esr) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g%%", 100.0 * esr);
  return text;
}

// The model's output for every piece at every level, its static offset
// removed. Throws Unusable for output that is not finite or silent.
std::vector<FitSignal> modelSignals(PreparedModel& prepared, float offset,
                                    const std::vector<std::vector<float>>& pieces, const std::vector<double>& levelsDb,
                                    const std::string& set) {
  std::vector<FitSignal> signals;
  std::vector<float> block(static_cast<std::size_t>(kMaxAnalysisBlock));
  for (double level : levelsDb) {
    const float gain = static_cast<float>(std::pow(10.0, level / 20.0));
    for (const std::vector<float>& piece : pieces) {
      FitSignal s;
      s.input.resize(piece.size());
      for (std::size_t n = 0; n < piece.size(); ++n) s.input[n] = gain * piece[n];
      s.target.resize(piece.size());
      // Each signal from the prepared state, as the stand-in starts from
      // silence.
      PreparedRun run(prepared);
      nam::DSP& model = run.dsp();
      for (std::size_t done = 0; done < piece.size();) {
        const std::size_t n = std::min(block.size(), piece.size() - done);
        std::copy_n(s.input.begin() + static_cast<std::ptrdiff_t>(done), n, block.begin());
        model.process(block.data(), s.target.data() + done, static_cast<int>(n));
        done += n;
      }
      bool audible = false;
      for (float& y : s.target) {
        if (!std::isfinite(y))
          throw Unusable{"the model's output on the " + set + " is not finite at " + levelText(level)};
        y -= offset;
        audible = audible || y != 0.0f;
      }
      if (!audible) throw Unusable{"the model's output on the " + set + " is silent at " + levelText(level)};
      signals.push_back(std::move(s));
    }
  }
  return signals;
}

// Per level, the mean over pieces of the signals' errors (level-major order).
std::vector<double> perLevel(const std::vector<double>& errors, std::size_t levels) {
  const std::size_t pieces = errors.size() / levels;
  std::vector<double> out(levels, 0.0);
  for (std::size_t l = 0; l < levels; ++l) {
    for (std::size_t p = 0; p < pieces; ++p) out[l] += errors[l * pieces + p];
    out[l] /= static_cast<double>(pieces);
  }
  return out;
}

double meanError(const FitObjective& objective) {
  double mean = 0.0;
  for (double e : objective.signalErrors()) mean += e / static_cast<double>(objective.signalErrors().size());
  return mean;
}

// Where the optimiser begins. A gradient method moves the measured filters
// little in two ways that matter: g2 is minimum phase, however the model's
// phase runs; and the hard limit passes no gradient from the samples that
// clip, so a g1 that drives the limit harder than the model is ever driven
// (a model that does not limit is measured at g1 = 4/pi, and g1 rises
// wherever the model's response dips between the tones) stays where it is.
// With g1 fixed the objective is quadratic in g2, so the best g2 for a
// given g1 is solved exactly, for g1 as measured and for g1 scaled down by
// a power of two: the one at which nothing of the material clips, and the
// one at which no input within +-1 can clip (the sum of g1's magnitudes),
// with g2 scaled up by it as the anchor of the penalty. A candidate
// qualifies when it raises no signal's error above the measured pair's, so
// that loud levels do not buy quiet ones, and halves their mean. The
// candidates are tried from the gentlest drive to the hardest, a harder
// drive is taken only when it lowers the mean error by more than a
// hundredth, and without a qualifying candidate the measured pair stays the
// start.
void chooseStart(FitObjective& objective) {
  const std::vector<float> g1(objective.startG1().begin(), objective.startG1().end());
  const std::vector<float> g2(objective.startG2().begin(), objective.startG2().end());
  objective.evaluate(g1, g2);
  const std::vector<double> measured = objective.signalErrors();
  const double measuredMean = meanError(objective);
  const auto powerOfTwoAbove = [](double drive) {
    double scale = 1.0;
    while (scale < drive && scale < 0x1p40) scale *= 2.0;
    return scale;
  };
  double bound = 0.0;
  for (float t : g1) bound += std::fabs(static_cast<double>(t));
  std::vector<double> scales{powerOfTwoAbove(bound), powerOfTwoAbove(objective.peakDrive()), 1.0};
  scales.erase(std::unique(scales.begin(), scales.end()), scales.end());

  // A candidate must at least halve the measured pair's mean error: a
  // smaller gain is no reason to leave the measurement's basin.
  double best = measuredMean / (0.99 * 2.0);
  std::vector<float> bestG1, bestG2;
  for (double scale : scales) {
    std::vector<float> c1(g1.size()), anchor(g2.size());
    for (std::size_t k = 0; k < g1.size(); ++k) {
      c1[k] = static_cast<float>(g1[k] / scale);
      anchor[k] = static_cast<float>(g2[k] * scale);
    }
    std::vector<float> c2 = objective.solveG2(c1, anchor);
    objective.evaluate(c1, c2);
    const std::vector<double>& errors = objective.signalErrors();
    bool qualifies = true;
    for (std::size_t i = 0; i < errors.size(); ++i) qualifies = qualifies && errors[i] <= measured[i];
    const double error = meanError(objective);
    if (!qualifies || !(error < 0.99 * best)) continue;
    best = error;
    bestG1 = std::move(c1);
    bestG2 = std::move(c2);
  }
  if (!bestG1.empty()) objective.setStart(bestG1, bestG2);
}

}  // namespace

FitResult fit(PreparedModel& model, const Capture& start, const FitMaterial& material, const FitOptions& options) {
  const auto began = std::chrono::steady_clock::now();
  FitResult result;
  result.capture = start;
  FitReport& report = result.report;
  const auto finish = [&] {
    model.dsp->Reset(model.rate, kMaxAnalysisBlock);
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  };
  if (material.fit.empty() || material.selection.empty() || material.fitLevelsDb.empty() ||
      material.selectionLevelsDb.empty())
    throw std::invalid_argument("the fit material or the selection set is empty");
  const std::span<const float> g1 = start.g1, g2 = start.g2;

  std::vector<FitSignal> fitSignals, selectionSignals;
  try {
    if (g1.empty() || g1.size() != g2.size() || !allFinite(g1) || !allFinite(g2))
      throw Unusable{"the start's filters are not two of equal length in finite numbers"};
    const float offset = model.staticOffset;
    if (!std::isfinite(offset)) throw Unusable{"the model's output for silence is not finite"};
    fitSignals = modelSignals(model, offset, material.fit, material.fitLevelsDb, "fit material");
    selectionSignals = modelSignals(model, offset, material.selection, material.selectionLevelsDb, "selection set");
  } catch (const Unusable& e) {
    report.note = e.why + "; the capture keeps its start";
    finish();
    return result;
  }

  FitObjective objective(std::move(fitSignals), g1, g2, options.penalty);
  FitObjective selection(std::move(selectionSignals), g1, g2, 0.0);
  objective.evaluate(g1, g2);
  const std::vector<double> fitBefore = perLevel(objective.signalErrors(), material.fitLevelsDb.size());
  selection.evaluate(g1, g2);
  const std::vector<double> heldBefore = perLevel(selection.signalErrors(), material.selectionLevelsDb.size());

  chooseStart(objective);
  if (options.guard > 0.0) {
    objective.evaluate(objective.startG1(), objective.startG2());
    objective.guard(objective.signalErrors(), options.guard * meanError(objective));
  }
  // The stopping point is chosen on the selection set: of the best iterates
  // at the checkpoints, the one with the lowest mean held-out error among
  // those that lower it at every level.
  FitSettings settings = options.settings;
  std::vector<float> chosenG1, chosenG2;
  double chosen = std::numeric_limits<double>::infinity();
  settings.checkpointEvery = kCheckpointEvery;
  settings.checkpoint = [&](std::span<const float> c1, std::span<const float> c2) {
    selection.evaluate(c1, c2);
    const std::vector<double> held = perLevel(selection.signalErrors(), material.selectionLevelsDb.size());
    double mean = 0.0;
    for (std::size_t l = 0; l < held.size(); ++l) {
      if (!(held[l] < heldBefore[l])) return;
      mean += held[l] / static_cast<double>(held.size());
    }
    if (!(mean < chosen)) return;
    chosen = mean;
    chosenG1.assign(c1.begin(), c1.end());
    chosenG2.assign(c2.begin(), c2.end());
  };
  const FitOutcome outcome = fitTaps(objective, settings);
  objective.guard({}, 0.0);
  report.iterations = outcome.iterations;
  report.evaluations = outcome.evaluations;
  report.stop = outcome.stop;
  report.stopDetail = outcome.stopDetail;

  // Never worse: the fitted filters replace the start only when they lower
  // the held-out error at every level of the selection set. The report
  // shows the checkpoint chosen, or the fit's last best iterate when none
  // qualifies.
  report.used = !chosenG1.empty();
  const std::vector<float>& shownG1 = report.used ? chosenG1 : outcome.g1;
  const std::vector<float>& shownG2 = report.used ? chosenG2 : outcome.g2;
  objective.evaluate(shownG1, shownG2);
  const std::vector<double> fitAfter = perLevel(objective.signalErrors(), material.fitLevelsDb.size());
  selection.evaluate(shownG1, shownG2);
  const std::vector<double> heldAfter = perLevel(selection.signalErrors(), material.selectionLevelsDb.size());
  for (std::size_t l = 0; l < fitBefore.size(); ++l)
    report.fit.push_back({material.fitLevelsDb[l], fitBefore[l], fitAfter[l]});
  for (std::size_t l = 0; l < heldBefore.size(); ++l)
    report.heldOut.push_back({material.selectionLevelsDb[l], heldBefore[l], heldAfter[l]});
  if (report.used) {
    result.capture.g1 = chosenG1;
    result.capture.g2 = chosenG2;
  } else {
    const auto worse = std::find_if(report.heldOut.begin(), report.heldOut.end(),
                                    [](const FitLevel& l) { return !(l.after < l.before); });
    report.note = worse == report.heldOut.end()
                      ? "the fit lowered the held-out error at every level only between checkpoints"
                      : "the fit does not lower the held-out error at " + levelText(worse->levelDb) + " (" +
                            percentText(worse->before) + " before, " + percentText(worse->after) + " after)";
    report.note += "; the capture keeps its start";
  }
  finish();
  return result;
}

std::string formatFitReport(const FitReport& report) {
  char line[160];
  std::string out = "fit: ";
  out += report.used ? "used, it lowers the held-out error at every level" : "not used: " + report.note;
  std::snprintf(line, sizeof line, "\n  %d evaluations, %d iterations, %.1f s; stopped: %s", report.evaluations,
                report.iterations, report.seconds, describeStop(report.stop).c_str());
  out += line;
  if (!report.stopDetail.empty()) out += " (" + report.stopDetail + ")";
  out += "\n";
  const auto block = [&](const char* title, const std::vector<FitLevel>& levels) {
    if (levels.empty()) return;
    out += std::string("  ESR pre-emphasised on the ") + title + ", before -> after:\n";
    for (const FitLevel& l : levels) {
      std::snprintf(line, sizeof line, "    %-7s %9s -> %s\n", levelText(l.levelDb).c_str(),
                    percentText(l.before).c_str(), percentText(l.after).c_str());
      out += line;
    }
  };
  block("fit material", report.fit);
  block("held-out selection set", report.heldOut);
  return out;
}

nlohmann::ordered_json toJson(const FitReport& report) {
  using nlohmann::ordered_json;
  const auto finite = [](double v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr); };
  const auto levels = [&](const std::vector<FitLevel>& list) {
    ordered_json out = ordered_json::array();
    for (const FitLevel& l : list)
      out.push_back(
          {{"level_db", l.levelDb},
           {"esr_pre_emphasis_percent", {{"before", finite(100.0 * l.before)}, {"after", finite(100.0 * l.after)}}}});
    return out;
  };
  ordered_json out;
  out["used"] = report.used;
  out["note"] = report.note;
  out["iterations"] = report.iterations;
  out["evaluations"] = report.evaluations;
  out["seconds"] = report.seconds;
  out["stop"] = describeStop(report.stop);
  out["stop_detail"] = report.stopDetail;
  out["fit"] = levels(report.fit);
  out["held_out"] = levels(report.heldOut);
  return out;
}

}  // namespace ombrel::capture
