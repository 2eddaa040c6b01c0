// The fit of a capture's two filters to a model's output on sample buffers:
// g1 and g2 are changed to minimise the error of the stand-in
// y^ = g2 * clip(g1 * x) against the model's output y.
//
// The objective is the mean over the signals (one per material and level) of
// the pre-emphasised error-to-signal ratio
//     ESR = sum (P(y - y^))^2 / sum (P y)^2,   P = 1 - 0.85 z^-1,
// each signal normalised to its own energy so that quiet levels count as
// much as loud ones, plus a small penalty toward the start taps. The
// structure is split between g1 and g2 only by the samples that clip, and
// bands the material leaves silent leave taps free; the penalty keeps those
// directions fixed.
//
// The gradient is exact, through the stand-in's adjoint. With u = g1 * x,
// v = clip(u) and r = dJ/dy^ (the weighted pre-emphasised error taken back
// through the pre-emphasis):
//     dJ/dg2 = r (x) v,   dJ/dg1 = ((g2 (x) r) . 1{|u| < 1}) (x) x,
// where (x) is a linear correlation over exactly the samples the ESR scores.
// Every convolution and correlation runs by FFT in blocks, two signals at
// once (one in the real part, one in the imaginary part of the transform).
// Sums run in a fixed order, so the same taps give the same value and
// gradient on every run.
#pragma once

#include "capture/capture.h"
#include "capture/fit_material.h"
#include "capture/model.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace ombrel::capture {

// One level of material: the input that the model and the stand-in both
// receive, and the model's output with its static offset removed.
struct FitSignal {
  std::vector<float> input;
  std::vector<float> target;
};

// The objective and its gradient for taps of the start's length.
class FitObjective {
public:
  // Throws std::invalid_argument when there is no signal, a signal is empty,
  // its target has another length than its input or is silent after
  // pre-emphasis, a value is not finite, or the start taps are empty or of
  // different lengths.
  FitObjective(std::vector<FitSignal> signals, std::span<const float> startG1, std::span<const float> startG2,
               double penalty);

  std::size_t taps() const { return taps_; }
  std::size_t signalCount() const { return windows_.size(); }
  std::span<const float> startG1() const { return startG1_; }
  std::span<const float> startG2() const { return startG2_; }

  // The objective at (g1, g2), each of taps() values. With non-empty
  // gradient spans (taps() values each) writes dJ/dg1 and dJ/dg2.
  double evaluate(std::span<const float> g1, std::span<const float> g2, std::span<double> gradientG1 = {},
                  std::span<double> gradientG2 = {});

  // Adds weight * sum over signals of max(0, ESR / reference - 1)^2 to the
  // objective: a smooth guard that keeps each signal's error from rising
  // above its reference (its error at the start), so that the mean does not
  // buy loud levels with quiet ones. An empty list removes the guard.
  void guard(std::vector<double> references, double weight);

  // The pre-emphasised ESR of each signal at the last evaluate(), in the
  // order the signals were given.
  const std::vector<double>& signalErrors() const { return signalErrors_; }

  // The largest |g1 * x| over the scored samples at the last evaluate():
  // above 1, some sample clips.
  double peakDrive() const { return peakDrive_; }

  // The g2 that minimises the mean ESR for this g1, plus the penalty's
  // weight times the squared distance from `anchorG2` relative to its norm.
  // With g1 fixed the clipped samples are fixed, so the objective is
  // quadratic in g2 and its minimum is the solution of the normal
  // equations, formed from exact correlations of the clipped, pre-emphasised
  // drive and of the pre-emphasised targets in double precision.
  std::vector<float> solveG2(std::span<const float> g1, std::span<const float> anchorG2);

  // Moves the start, the point that the penalty holds the taps near and
  // the optimiser begins from. Throws std::invalid_argument as the
  // constructor does for start taps.
  void setStart(std::span<const float> g1, std::span<const float> g2);

private:
  struct Window {
    std::size_t lane;   // 0: real part, 1: imaginary part
    std::size_t start;  // first sample in the lane
    std::size_t length;
    double energy;  // sum of the pre-emphasised target's squares
  };

  void transformTaps(std::span<const float> taps, std::vector<float>& spectrum);

  std::size_t taps_;
  int points_;         // transform size M
  std::size_t block_;  // new samples per block, M - taps
  std::size_t blocks_;
  std::size_t laneLength_;  // blocks_ * block_
  double penalty_;
  std::vector<float> startG1_, startG2_;
  double startNorm1_ = 1.0, startNorm2_ = 1.0;  // squared norms of the start taps
  std::vector<Window> windows_;
  std::vector<float> twiddles_;
  std::vector<float> target_;          // both lanes interleaved, laneLength_ points
  std::vector<float> inputSpectra_;    // per block: transform of the input with its taps_ samples of history
  std::vector<float> clippedSpectra_;  // per block: transform of v on the block alone (zero-padded)
  std::vector<float> u_, yHat_, r_;    // interleaved lanes; yHat_ and r_ carry points_ points of tail
  std::vector<float> spectrum1_, spectrum2_, work_, out_;
  std::vector<double> accumulate1_, accumulate2_;
  std::vector<double> signalErrors_;
  double peakDrive_ = 0.0;
  std::vector<double> guardReferences_;
  double guardWeight_ = 0.0;
};

// Why the optimiser stopped.
enum class FitStop {
  Converged,        // the objective stopped improving, or the gradient vanished
  IterationLimit,   // the optimiser's iteration limit
  EvaluationLimit,  // the budget of objective evaluations
  LineSearch,       // a line search failed, typically at a kink where a sample crosses +-1
  NotDescending,    // the search direction did not descend (numerical precision)
  NotFinite,        // the objective was not a finite number
};

std::string describeStop(FitStop stop);

struct FitSettings {
  int maxEvaluations = 300;
  int maxIterations = 1000;
  // Stop when the objective improves by less than this fraction over the
  // last five iterations.
  double relativeImprovement = 1e-5;
  // Called after each evaluation with the number done and the best
  // objective so far.
  std::function<void(int evaluations, double best)> progress;
  // Called with the best taps so far after every `checkpointEvery`
  // evaluations and once at the end (when set and checkpointEvery > 0).
  int checkpointEvery = 0;
  std::function<void(std::span<const float> g1, std::span<const float> g2)> checkpoint;
};

struct FitOutcome {
  std::vector<float> g1, g2;  // the best iterate seen
  double startObjective = 0.0;
  double objective = 0.0;  // at g1, g2
  int iterations = 0;
  int evaluations = 0;
  FitStop stop = FitStop::Converged;
  std::string stopDetail;  // the optimiser's own words, where it threw
};

// Minimises the objective with L-BFGS from its start taps. Whatever stops
// the optimiser, the outcome holds the best iterate seen (at worst the
// start). Deterministic: the same objective gives the same taps.
FitOutcome fitTaps(FitObjective& objective, const FitSettings& settings);

// ---------------------------------------------------------------- a model's fit

struct FitOptions {
  // Weight of the penalty toward the start, per unit of relative change of
  // each filter: small beside the ESR figures a fit reaches.
  double penalty = 1e-7;
  // Weight of the guard that keeps each level's error at or below the
  // start's, relative to the start's mean error; 0: the plain mean.
  double guard = 0.1;
  FitSettings settings;
};

// The pre-emphasised ESR at one level, before and after the fit (for a
// level of several pieces, their mean).
struct FitLevel {
  double levelDb = 0.0;
  double before = 0.0, after = 0.0;
};

struct FitReport {
  // The fitted filters are used: the fit lowered the selection set's
  // pre-emphasised ESR at every level. Otherwise the start is kept and
  // `note` says why.
  bool used = false;
  std::string note;
  std::vector<FitLevel> fit;      // on the fit material
  std::vector<FitLevel> heldOut;  // on the selection set, at its levels
  int iterations = 0, evaluations = 0;
  double seconds = 0.0;
  FitStop stop = FitStop::Converged;
  std::string stopDetail;
};

struct FitResult {
  Capture capture;  // the fitted filters, or the start's when the fit is not used
  FitReport report;
};

// Fits the filters of `start` (time order, of equal length) to `model` on
// `material`. Each level's model output has the model's static offset
// (staticOffset) removed, since no FIR capture can carry it. A start or a
// model output that is not finite, or a silent output, keeps the start,
// with a note. Each level runs a fresh instance of the model in its
// prepared state (PreparedRun: a model without a record is reset), and
// the model is prepared again (Reset) at the end. The optimiser begins from
// `start`, or from a pair with g2 solved exactly for g1 as measured or
// scaled down until the material does not clip, when that raises no
// level's error and at least halves their mean. What the model throws
// propagates, and nothing is returned. The result carries the start's
// analysis options.
FitResult fit(PreparedModel& model, const Capture& start, const FitMaterial& material, const FitOptions& options);

// The report for a person: whether the fit is used, the figures per level
// before and after, and how the optimiser ended; lines end in newlines.
std::string formatFitReport(const FitReport& report);

// The report as JSON: "used", "note", "iterations", "evaluations",
// "seconds", "stop", "stop_detail", and per level of "fit" and "held_out"
// the pre-emphasised ESR in percent "before" and "after".
nlohmann::ordered_json toJson(const FitReport& report);

}  // namespace ombrel::capture
