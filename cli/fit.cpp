/*
 * Carries the fit from command-line flags to fitted filters. startOptions decides how the starting
 * capture is measured, and runFit gathers the material and improves that capture against the
 * model. withFilters and fittedEventLine put a capture's filters back into a result event, the
 * first in a host value and the second in a line of JSON, for which it also loads the model and
 * runs the fit. Notes and progress go to standard error, which leaves standard output to the
 * callers.
 */
#include "cli/fit.h"

#include "cli/commands.h"
#include "cli/json_value.h"
#include "cli/sound_file.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <stdexcept>

#include <unistd.h>

namespace ombrel::cli {

void addFitFlags(CLI::App& command, FitFlags& flags) {
  command.add_flag("--fit", flags.fit,
                   "fit g1 and g2 to the model on program material, starting from the refined analysis (implies "
                   "--refine); kept only when it lowers the held-out error at every level");
  // The check makes CLI11 refuse other words during parsing, so startOptions needs to compare with
  // "refined" only.
  command.add_option("--fit-start", flags.start, "the analysis the fit starts from: refined (the default) or default")
      ->check(CLI::IsMember({"refined", "default"}));
  command
      .add_option("--fit-material", flags.material,
                  "fit on these recordings (e.g. DI guitar) instead of the built-in material: the first " +
                      std::to_string(static_cast<int>(capture::kMaxFitRecordingSeconds)) + " s of each, " +
                      std::to_string(static_cast<int>(capture::kMaxFitMaterialSeconds)) +
                      " s in all; the last quarter of each is held out")
      ->type_name("WAV");
}

AnalysisOptions startOptions(const FitFlags& flags, const AnalysisOptions& given) {
  if (!flags.fit) return given;
  AnalysisOptions options = given;
  // Corrections are only ever switched on here. With a "default" start, `given` stays as it is, so
  // --refine given beside it still applies.
  if (flags.start == "refined") options.compensateDc = options.settle = true;
  return options;
}

capture::FitResult runFit(capture::PreparedModel& model, const capture::Capture& start, const FitFlags& flags,
                          bool progress) {
  capture::FitMaterial material;
  if (flags.material.empty()) {
    material = capture::builtInFitMaterial(model.rate);
  } else {
    std::vector<std::vector<float>> recordings;
    std::vector<std::string> notes;
    for (const std::string& path : flags.material) {
      // Read outside the try block below: what loadMaterial throws reaches the caller unchanged,
      // and only a refusal by recordedFitMaterial is turned into a CliFailure.
      capture::Material m = loadMaterial(path, model.rate);
      for (const std::string& note : m.notes) notes.push_back(path + ": " + note);
      recordings.push_back(std::move(m.samples));
    }
    try {
      material = capture::recordedFitMaterial(recordings, flags.material, model.rate);
    } catch (const std::invalid_argument& e) {
      throw CliFailure(e.what());
    }
    // The notes from reading each file go ahead of those from assembling the material, so they
    // print in the order of the work.
    material.notes.insert(material.notes.begin(), notes.begin(), notes.end());
    for (const std::string& note : material.notes) std::fprintf(stderr, "ombrel: fit material: %s\n", note.c_str());
  }
  capture::FitOptions options;
  const bool terminal = progress && ::isatty(STDERR_FILENO) == 1;
  if (terminal) {
    const int budget = options.settings.maxEvaluations;
    options.settings.progress = [budget](int evaluations, double best) {
      // Draws every fifth evaluation, and also the last one allowed, so that a budget not
      // divisible by 5 still ends on its full count.
      if (evaluations % 5 != 0 && evaluations != budget) return;
      // The trailing blanks cover leftovers of a longer previous line. There is no newline, and
      // the callback owns a copy of the budget.
      std::fprintf(stderr, "\rfit: %d of at most %d evaluations, objective %.4g   ", evaluations, budget, best);
      std::fflush(stderr);
    };
  }
  capture::FitResult result = capture::fit(model, start, material, options);
  // Overwrites the progress line with 70 blanks and returns to the first column, ready for the
  // next message.
  if (terminal) std::fprintf(stderr, "\r%70s\r", "");
  return result;
}

host::Value withFilters(const host::Value& event, const capture::Capture& capture) {
  const host::ValueMap* map = event.get<host::ValueMap>();
  // An event that is not a map has no filters to replace and is returned unchanged.
  if (map == nullptr) return event;
  host::ValueMap fitted = *map;
  const std::vector<float> g1 = capture::firFromTaps(capture.g1), g2 = capture::firFromTaps(capture.g2);
  fitted["g1"] = host::DoubleList(g1.begin(), g1.end());
  fitted["g2"] = host::DoubleList(g2.begin(), g2.end());
  return fitted;
}

std::string fittedEventLine(const std::string& line, const FitFlags& flags, const AnalysisOptions& analysis) {
  // With exceptions turned off, a line that is not JSON parses to a discarded value, which fails
  // the is_object test and is passed through.
  nlohmann::ordered_json json = nlohmann::ordered_json::parse(line, nullptr, false);
  if (!json.is_object() || !json.contains("event")) return line;
  nlohmann::ordered_json& event = json["event"];
  // Each member is tested with contains before it is indexed, because operator[] on a mutable
  // object would insert a missing key.
  if (!event.is_object() || !event.contains("key") || !event["key"].is_string() || !event.contains("g1") ||
      !event.contains("g2") || !event["g1"].is_array() || !event["g2"].is_array())
    return line;
  try {
    // Inside the try block because an array element that is not a number makes the conversion
    // throw; the original line is then returned.
    const std::vector<float> firG1 = event["g1"].get<std::vector<float>>(),
                             firG2 = event["g2"].get<std::vector<float>>();
    capture::PreparedModel model = capture::loadModel(event["key"].get<std::string>());
    // The start is rebuilt from the event's own filters instead of measuring the model again, and
    // progress is off.
    const capture::FitResult fitted = runFit(model, capture::captureFromFir(firG1, firG2, analysis), flags, false);
    if (!fitted.report.used) std::fprintf(stderr, "ombrel: note: %s\n", fitted.report.note.c_str());
    const std::vector<float> g1 = capture::firFromTaps(fitted.capture.g1), g2 = capture::firFromTaps(fitted.capture.g2);
    event["g1"] = std::vector<double>(g1.begin(), g1.end());
    event["g2"] = std::vector<double>(g2.begin(), g2.end());
    return dumpLine(json);
  } catch (const std::exception& e) {
    // Covers failures in loading, in the material and in the fit itself, so that one model does
    // not stop the caller's stream of lines.
    std::fprintf(stderr, "ombrel: cannot fit %s: %s; the event keeps its filters\n",
                 event["key"].get<std::string>().c_str(), e.what());
    return line;
  }
}

}  // namespace ombrel::cli
