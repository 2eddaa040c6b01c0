// `ombrel evaluate MODEL [AUDIO ...]`: how well the model's capture (g1, a
// hard limit at +-1, g2) stands in for the model on program material.
#include "capture/metrics.h"
#include "cli/capture.h"
#include "cli/commands.h"
#include "cli/evaluation.h"
#include "cli/fit.h"
#include "cli/output_file.h"
#include "cli/sound_file.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrel::cli {

namespace {

using namespace capture;

struct EvaluateOptions {
  std::string model;
  std::vector<std::string> audio;
  std::string levels = "-30,-18,-6,0";
  std::string jsonFile;
  AnalysisOptions analysis;
  FitFlags fit;
};

// "asis", or a comma-separated list of finite dB values.
std::vector<double> parseLevels(const std::string& text, bool& asIs) {
  asIs = text == "asis";
  std::vector<double> levels;
  if (asIs) return levels;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    std::size_t used = 0;
    double value = 0.0;
    try {
      value = std::stod(item, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    while (used < item.size() && item[used] == ' ') ++used;
    if (item.empty() || used != item.size() || !std::isfinite(value) || std::fabs(value) > 200.0)
      throw CliFailure("--levels: \"" + item + "\" is not a level in dB (give e.g. -30,-18,-6,0 or asis)");
    levels.push_back(value);
  }
  if (levels.empty()) throw CliFailure("--levels: no level given");
  return levels;
}

void evaluate(const EvaluateOptions& options) {
  bool asIs = false;
  const std::vector<double> levels = parseLevels(options.levels, asIs);
  PreparedModel model = loadModel(options.model);
  const AnalysisOptions analysis = startOptions(options.fit, options.analysis);
  Capture capture = measure(model, analysis);
  std::optional<FitReport> fitReport;
  if (options.fit.fit) {
    FitResult fitted = runFit(model, capture, options.fit, true);
    capture = std::move(fitted.capture);
    fitReport = std::move(fitted.report);
    const std::string text = formatFitReport(*fitReport) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
  }

  std::vector<MaterialFigures> figures;
  std::size_t failed = 0;
  const auto failedInput = [&](const std::string& name, const std::exception& e) {
    MaterialFigures bad;
    bad.name = name;
    bad.error = e.what();
    figures.push_back(bad);
    std::fprintf(stderr, "ombrel: %s\n", e.what());
    ++failed;
  };
  // An input that cannot be evaluated (unreadable, silent, at a rate the
  // material cannot have) is reported; the others are evaluated still.
  const auto run = [&](const auto& makeMaterial, const std::string& name) {
    try {
      figures.push_back(evaluateMaterial(model, capture, makeMaterial(), levels, asIs));
    } catch (const std::runtime_error& e) {
      failedInput(name, e);
    } catch (const std::invalid_argument& e) {
      failedInput(name, e);
    }
  };
  if (options.audio.empty()) {
    run([&] { return builtInMaterial(model.rate); }, "built-in");
  } else {
    for (const std::string& path : options.audio) run([&] { return loadMaterial(path, model.rate); }, path);
  }

  const std::string table = formatTable(figures);
  std::fwrite(table.data(), 1, table.size(), stdout);
  std::fflush(stdout);
  if (!options.jsonFile.empty()) {
    nlohmann::ordered_json document = evaluationDocument(options.model, model, analysis, figures);
    if (fitReport) document["fit"] = toJson(*fitReport);
    writeFileAtomically(options.jsonFile, document.dump(2) + "\n");
  }
  if (failed > 0)
    throw CliFailure(std::to_string(failed) + " of " + std::to_string(figures.size()) +
                     " inputs could not be evaluated");
}

}  // namespace

void addEvaluateCommand(CLI::App& app) {
  auto options = std::make_shared<EvaluateOptions>();
  CLI::App* cmd = app.add_subcommand(
      "evaluate", "Compare a model with its capture (g1, hard limit at +-1, g2) on program material");
  cmd->add_option("MODEL", options->model, "model file")->required();
  cmd->add_option("AUDIO", options->audio,
                  "sound files to use as program material (default: built-in plucked chords and a sine sweep)");
  cmd->add_option("--levels", options->levels, "peak levels in dB, comma-separated, or asis (default -30,-18,-6,0)")
      ->type_name("LIST");
  cmd->add_option("--json", options->jsonFile, "also write the figures as JSON to FILE")->type_name("FILE");
  addAnalysisOptionFlags(*cmd, options->analysis);
  addFitFlags(*cmd, options->fit);
  cmd->callback([options] { evaluate(*options); });
}

}  // namespace ombrel::cli
