// The fit's own program material, kept apart from the material evaluate
// reports on, in two sets that are never mixed:
//   - the fit material, on which the filters are fitted;
//   - the selection set, other notes and other noise at levels between and
//     beside the fitted ones, which decides whether a fit is used.
// Both are synthesised differently from evaluate's plucked strings
// (additive notes with inharmonic partials, filtered noise bursts, a
// falling sweep), so evaluate's figures after a fit are on material the fit
// never saw in any form.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ombrel::capture {

// Peak levels, dB, at which the fit material is fitted: evaluate's default
// levels and more of the quiet ones, where a capture measured from the
// small-signal response is already close and the fit must not lose it.
inline const std::vector<double> kFitLevelsDb{-36, -30, -24, -18, -6, 0};
// Peak levels, dB, of the selection set: evaluate's default levels and
// held-out levels between the fitted ones.
inline const std::vector<double> kSelectionLevelsDb{-30, -27, -18, -12, -6, -3, 0};

// Chords, single notes, noise bursts and a sweep, about three seconds at
// `rate`, peak 1; the same samples on every call.
std::vector<float> fitMaterial(double rate);

// Other chords and notes, other noise and a rising sweep, about 1.5 seconds
// at `rate`, peak 1; the same samples on every call.
std::vector<float> selectionMaterial(double rate);

// What a fit runs on: pieces of material, each at peak 1, played at each of
// the levels of their set; a level's error is the mean of its pieces'.
struct FitMaterial {
  std::string name;
  std::vector<std::string> notes;  // what was done to recordings to make them fit
  std::vector<std::vector<float>> fit, selection;
  std::vector<double> fitLevelsDb = kFitLevelsDb, selectionLevelsDb = kSelectionLevelsDb;
};

// The built-in fit material and selection set at `rate`.
FitMaterial builtInFitMaterial(double rate);

// Longest part of one recording a fit uses, and of all together, seconds.
inline constexpr double kMaxFitRecordingSeconds = 10.0;
inline constexpr double kMaxFitMaterialSeconds = 30.0;

// Recordings (mono, at the model's rate, named for messages) as fit
// material: each is cut to kMaxFitRecordingSeconds, and to what remains of
// kMaxFitMaterialSeconds, with a note; its first three quarters are fitted
// and its last quarter joins the selection set. Throws std::invalid_argument
// for a recording that is silent ("NAME is silent; it cannot be brought to a
// peak level") or too short to split (under 0.1 s), or when no recording
// is given.
FitMaterial recordedFitMaterial(const std::vector<std::vector<float>>& recordings,
                                const std::vector<std::string>& names, double rate);

}  // namespace ombrel::capture
