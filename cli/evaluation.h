// How well a capture stands in for its model: both run on program material
// at several peak levels, compared by error-to-signal ratio and by the
// level difference of their long-term spectra per octave band.
#pragma once

#include "cli/capture.h"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::cli {

// Centre frequencies of the octave bands compared, 63 Hz to 16 kHz
// (exactly 1000 * 2^k Hz).
inline constexpr std::array<double, 9> kOctaveBandsHz{62.5, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
// Nominal names of those bands.
inline constexpr std::array<const char*, 9> kOctaveBandNames{"63", "125", "250", "500", "1k", "2k", "4k", "8k", "16k"};
// The default levels, dB of peak.
inline const std::vector<double> kDefaultLevelsDb{-30, -18, -6, 0};

// Program material at a model's rate.
struct Material {
  std::string name;
  std::vector<std::string> notes;  // what was done to a file to make it fit
  std::vector<float> samples;
  double rate = 48000.0;
};

// Plucked-string chords (Karplus-Strong) and a sine sweep, about six
// seconds, peak 1.0; the same samples on every call.
Material builtInMaterial(double rate);

// A sound file mixed down to mono and resampled to `rate` when needed,
// each with a note. Throws CliFailure for a file that cannot be used
// (unreadable, not audio, empty, non-finite samples, too long).
Material loadMaterial(const std::string& path, double rate);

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
  std::vector<LevelFigures> levels;
};

// Runs the model and the stand-in on `material` at each level (none in
// `levelsDb` with `asIs`: the material as it is). Each level starts both
// from their prepared state. A silent input cannot be brought to a level
// and throws CliFailure unless `asIs`.
MaterialFigures evaluateMaterial(LoadedModel& model, const Capture& capture, const Material& material,
                                 const std::vector<double>& levelsDb, bool asIs);

// Figures of one level from the model's output y and the stand-in's yHat.
LevelFigures compareOutputs(const std::vector<float>& y, const std::vector<float>& yHat, double rate);

// The figures as a table for a person, and as JSON.
std::string formatTable(const std::vector<MaterialFigures>& figures);
nlohmann::ordered_json toJson(const MaterialFigures& figures);

// ESR as "0.41%  -23.9 dB", or "silent".
std::string formatEsr(const LevelFigures& level, bool preEmphasis);

}  // namespace ombrel::cli

namespace ombrel::cli {

// The whole evaluation of one model as a JSON document.
nlohmann::ordered_json evaluationDocument(const std::string& modelPath, const LoadedModel& model,
                                          const AnalysisOptions& options, const std::vector<MaterialFigures>& figures);

}  // namespace ombrel::cli
