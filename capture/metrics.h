// How well a capture stands in for its model: both run on program material
// at several peak levels, compared by error-to-signal ratio (plain and
// pre-emphasised) and by the level difference of their long-term spectra
// per octave band; and the figures as JSON. No FIR capture can carry a
// constant offset, and it is inaudible: the model's static offset is
// reported apart and removed from its output before the figures.
#pragma once

#include "capture/capture.h"
#include "capture/material.h"
#include "capture/model.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ombrel::capture {

// Centre frequencies of the octave bands compared, 63 Hz to 16 kHz
// (exactly 1000 * 2^k Hz).
inline constexpr std::array<double, 9> kOctaveBandsHz{62.5, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
// Nominal names of those bands.
inline constexpr std::array<const char*, 9> kOctaveBandNames{"63", "125", "250", "500", "1k", "2k", "4k", "8k", "16k"};
// The default levels, dB of peak.
inline constexpr std::array<double, 4> kDefaultLevelsDb{-30, -18, -6, 0};

// Name of the ESR figure at a level in the batch's records: "esr_-30db",
// or "esr_pre_-30db" pre-emphasised (the level's whole decibels).
std::string esrFieldName(double levelDb, bool preEmphasis);
// Those names for kDefaultLevelsDb, each level's plain one before its
// pre-emphasised one.
std::vector<std::string> defaultEsrFieldNames();

struct LevelFigures {
  std::optional<double> levelDb;  // the peak level asked for; none: the input as it is
  double peakDb = 0.0;            // the input's actual peak, dB
  bool silent = false;            // the model's output is all zeros: no ratio exists
  double esr = 0.0;               // sum (y - y^)^2 / sum y^2
  double esrPreEmphasis = 0.0;    // the same after 1 - 0.85 z^-1 on both
  // 10 log10 of the stand-in's power over the model's per octave band; none
  // where the model's output holds next to nothing (60 dB below its strongest
  // band) or the band's centre lies at or above Nyquist.
  std::array<std::optional<double>, kOctaveBandsHz.size()> bandDifferenceDb{};
};

struct MaterialFigures {
  std::string name;
  std::vector<std::string> notes;
  std::string error;  // non-empty: this input could not be evaluated
  double seconds = 0.0;
  // The model's static offset (PreparedModel::staticOffset), subtracted from
  // each of its output samples before the figures when finite and not zero.
  float staticOffset = 0.0f;
  std::vector<LevelFigures> levels;
};

// Figures of one level from the model's output y and the stand-in's yHat
// (the same length) at `rate`.
LevelFigures compareOutputs(std::span<const float> y, std::span<const float> yHat, double rate);

// Fewest samples an octave band is compared on: four periods of its centre
// (about 64 ms for the 63 Hz band at 48 kHz). Shorter, a band's power is
// smeared over its neighbours; its difference is left out.
std::size_t shortestForBand(double bandHz, double rate);

// compareOutputs block by block, in constant memory: the error sums and the
// long-term spectra accumulate as the blocks come.
class OutputComparison {
public:
  explicit OutputComparison(double rate);
  void add(std::span<const float> y, std::span<const float> yHat);
  LevelFigures finish();

private:
  void addFrame();
  double rate_;
  std::size_t samples_ = 0;
  double signal_ = 0.0, error_ = 0.0, signalPre_ = 0.0, errorPre_ = 0.0;
  double previousY_ = 0.0, previousE_ = 0.0;
  std::vector<float> pendingY_, pendingYHat_;  // samples of the frame being filled
  std::vector<double> powerY_, powerYHat_;
  std::size_t frames_ = 0;
};

// Program material read in blocks, from its start again after rewind():
// the same samples on every pass, so that a long file is never held whole.
class MaterialStream {
public:
  virtual ~MaterialStream() = default;
  virtual void rewind() = 0;
  // Fills up to out.size() samples; returns how many, 0 at the end.
  virtual std::size_t read(std::span<float> out) = 0;
  // Notes on what was done to the material, complete after a whole pass.
  virtual std::vector<std::string> notes() const = 0;
};

// Called between blocks: the pass (the peak's, then one per level), their
// number, and how many samples of the material the pass has done.
using EvaluationProgress = std::function<void(std::size_t pass, std::size_t passes, std::size_t samples)>;

// evaluateMaterial on a stream named `name` at `rate`: one pass finds the
// peak and the length, one more per level runs both outputs block by block.
MaterialFigures evaluateStream(PreparedModel& model, const Capture& capture, MaterialStream& material,
                               const std::string& name, double rate, std::span<const double> levelsDb, bool asIs,
                               const EvaluationProgress& progress = {});

// Runs the model and the stand-in on `material` at each level (none in
// `levelsDb` with `asIs`: the material as it is). Each level starts both
// from their prepared state; the model's static offset is taken off its
// output first. A silent input cannot be brought to a level
// and throws std::runtime_error unless `asIs`.
MaterialFigures evaluateMaterial(PreparedModel& model, const Capture& capture, const Material& material,
                                 std::span<const double> levelsDb, bool asIs);

// The figures of one input as JSON.
nlohmann::ordered_json toJson(const MaterialFigures& figures);

// The ESR figures in percent under their field names (esrFieldName); null
// where the model's output is silent. Levels given as they are have no name
// and are left out.
nlohmann::ordered_json esrPercentFields(const MaterialFigures& figures);

// The whole evaluation of one model as a JSON document.
nlohmann::ordered_json evaluationDocument(const std::string& modelPath, const PreparedModel& model,
                                          const AnalysisOptions& options, const std::vector<MaterialFigures>& figures);

}  // namespace ombrel::capture
