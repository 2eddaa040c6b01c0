// `ombrel evaluate MODEL [AUDIO ...]`: how well the model's capture (g1, a
// hard limit at +-1, g2) stands in for the model on program material.
#include "capture/metrics.h"
#include "capture/text.h"
#include "cli/capture.h"
#include "cli/commands.h"
#include "cli/evaluation.h"
#include "cli/fit.h"
#include "cli/output_file.h"
#include "cli/sound_file.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace ombrel::cli {

namespace {

using namespace capture;
using capture::formatNumber;

// Peak levels evaluate accepts, dB.
constexpr double kLowestLevelDb = -120.0;
// Both limits count as valid, since parseLevels turns away only values beyond them.
constexpr double kHighestLevelDb = 20.0;

struct EvaluateOptions {
  std::string model;
  std::vector<std::string> audio;
  std::string levels = "-30,-18,-6,0";
  std::string jsonFile;
  // The corrections as given on the command line; evaluate passes them through startOptions, which
  // may switch on more when a fit is requested.
  AnalysisOptions analysis;
  FitFlags fit;
};

// An optional sign, digits and an optional fraction (or a fraction alone),
// with blanks around.
bool isDecimal(const std::string& text) {
  // One cursor is shared by the lambdas below and only moves forward, so each step continues where
  // the previous one stopped.
  std::size_t i = 0;
  const auto blanks = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    return i - start;
  };
  blanks();
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Digits on both sides of the point are added up, so "6." (1 + 0) and ".5" (0 + 1) pass, while
  // "." or "-" alone gives 0 and is refused.
  std::size_t count = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    count += digits();
  }
  blanks();
  // The cursor must have reached the end: for "1e3" it stops at the "e" with i = 1 of 3, so the
  // exponent form is refused.
  return count > 0 && i == text.size();
}

// "asis", or a comma-separated list of levels: decimal numbers (an
// optional sign, digits, an optional fraction; no exponents, hexadecimal
// or words) from kLowestLevelDb to kHighestLevelDb.
std::vector<double> parseLevels(const std::string& text, bool& asIs) {
  // Only the exact text matches; "asis" with blanks around it, or inside a list, is treated as a
  // level and refused by isDecimal.
  asIs = text == "asis";
  std::vector<double> levels;
  if (asIs) return levels;
  // The loop ends after the item that has no comma behind it, so there is at least one item.
  // "-30,-6" gives "-30" (comma at 3, next start 4) and then "-6". An empty text or a trailing
  // comma gives an empty item, which isDecimal refuses.
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!isDecimal(item))
      throw UsageError("--levels: \"" + item + "\" is not a level in dB (give decimals from " +
                       formatNumber(kLowestLevelDb) + " to +" + formatNumber(kHighestLevelDb) +
                       ", e.g. -30,-18,-6,0, or asis)");
    // isDecimal has already ruled out the other forms strtod would accept, such as "inf" or
    // "0x10". A run of digits too long for a double becomes infinity and fails the range check
    // below.
    const double value = std::strtod(item.c_str(), nullptr);
    if (value < kLowestLevelDb || value > kHighestLevelDb)
      throw UsageError("--levels: " + formatNumber(value) + " dB lies outside " + formatNumber(kLowestLevelDb) +
                       " to +" + formatNumber(kHighestLevelDb) + " dB");
    // Levels keep the order in which they were typed, and a repeated level stays repeated.
    levels.push_back(value);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return levels;
}

// Parses the levels first, so that a usage error appears before the model is loaded and measured.
// Then it measures the capture, optionally fits it, evaluates each input against it, and writes
// the table and the JSON. Input failures are only counted along the way and turned into the exit
// status at the very end.
void evaluate(const EvaluateOptions& options) {
  bool asIs = false;
  const std::vector<double> levels = parseLevels(options.levels, asIs);
  PreparedModel model = loadModelFile(options.model);
  const AnalysisOptions analysis = startOptions(options.fit, options.analysis);
  Capture capture = measure(model, analysis);
  std::optional<FitReport> fitReport;
  // The fitted capture takes the place of the measured one, so all figures below describe the
  // result of the fit. The report is kept for the JSON document and printed ahead of the table.
  if (options.fit.fit) {
    FitResult fitted = runFit(model, capture, options.fit, true);
    capture = std::move(fitted.capture);
    fitReport = std::move(fitted.report);
    writeStandardOutput(formatFitReport(*fitReport) + "\n");
  }

  std::vector<MaterialFigures> figures;
  std::size_t failed = 0;
  // On a terminal, a progress line on standard error, redrawn in place.
  const bool showProgress = isatty(STDERR_FILENO) == 1;
  // Gives a failed input its own entry in `figures`, so that it keeps its place among the inputs.
  // The escape sequence returns to the first column and erases a half-drawn progress line, which
  // would otherwise run into later output.
  const auto failedInput = [&](const std::string& name, const std::exception& e) {
    MaterialFigures bad;
    bad.name = name;
    bad.error = e.what();
    figures.push_back(bad);  // the table shows its error
    if (showProgress) std::fprintf(stderr, "\r\x1b[K");
    ++failed;
  };

  // An input that cannot be evaluated (unreadable, silent, at a rate the
  // material cannot have) is reported; the others are evaluated still.
  const auto run = [&](const auto& evaluateOne, const std::string& name) {
    // Two handlers are needed because std::invalid_argument derives from std::logic_error, not
    // std::runtime_error. Other exceptions, such as std::bad_alloc, pass through and end the
    // command.
    try {
      // The evaluation finishes before push_back touches the list, so one that throws leaves no
      // partial entry behind.
      figures.push_back(evaluateOne());
    } catch (const std::runtime_error& e) {
      failedInput(name, e);
    } catch (const std::invalid_argument& e) {
      failedInput(name, e);
    }
  };
  if (options.audio.empty()) {
    run([&] { return evaluateMaterial(model, capture, builtInMaterial(model.rate), levels, asIs); }, "built-in");
  } else {
    for (const std::string& path : options.audio) {
      run(
          [&] {
            // Opened inside the callable that `run` guards, so a file that cannot be opened counts
            // against this input and the loop goes on to the next.
            SoundFileStream stream(path, model.rate);
            // No second has been shown yet; starting at -1 lets second 0 be drawn.
            int shown = -1;
            const auto progress = [&](std::size_t pass, std::size_t passes, std::size_t samples) {
              const int second = static_cast<int>(static_cast<double>(samples) / model.rate);
              // Redraws only when the whole second changes: at 48000 Hz, 95999 samples are still
              // second 1 and 96000 are second 2.
              if (second == shown) return;
              shown = second;
              // Pass 0 is the reading and is included in `passes`, hence the subtraction: with
              // passes = 5, pass 1 is shown as "pass 1 of 4".
              std::fprintf(stderr, "\r\x1b[Kombrel: %s: %s, %d s", path.c_str(),
                           pass == 0 ? "reading"
                                     : ("pass " + std::to_string(pass) + " of " + std::to_string(passes - 1)).c_str(),
                           second);
            };
            // Without a terminal an empty callback is handed over, so no control sequences end up
            // in a redirected standard error.
            MaterialFigures result = evaluateStream(model, capture, stream, path, model.rate, levels, asIs,
                                                    showProgress ? EvaluationProgress(progress) : EvaluationProgress());
            if (showProgress) std::fprintf(stderr, "\r\x1b[K");
            return result;
          },
          path);
    }
  }

  writeStandardOutput(formatTable(figures));
  if (!options.jsonFile.empty()) {
    // Failed inputs are passed on as well, and the "fit" member is added only when a fit was run.
    nlohmann::ordered_json document = evaluationDocument(options.model, model, analysis, figures);
    if (fitReport) document["fit"] = toJson(*fitReport);
    writeFileAtomically(options.jsonFile, document.dump(2) + "\n");
  }
  // Thrown after the table and the JSON are written, so the inputs that worked keep their results
  // although the command exits with 1. The total includes the failed inputs, as each has an entry
  // in `figures`.
  if (failed > 0)
    throw CliFailure(std::to_string(failed) + " of " + std::to_string(figures.size()) +
                     " inputs could not be evaluated");
}

}  // namespace

void addEvaluateCommand(CLI::App& app) {
  // CLI11 holds references to these fields and runs the callback after this function has returned;
  // the callback's copy of the shared pointer keeps them alive until then.
  auto options = std::make_shared<EvaluateOptions>();
  CLI::App* cmd = app.add_subcommand(
      "evaluate", "Compare a model with its capture (g1, hard limit at +-1, g2) on program material");
  CLI::Option* model = cmd->add_option("MODEL", options->model, "model file (default: the demo model)");
  // The first bare argument goes to MODEL, so recordings can be named only after a model.
  cmd->add_option("AUDIO", options->audio,
                  "sound files to use as program material, read in blocks, mixed down to mono and resampled to the "
                  "model's rate, up to 24 hours each (default: built-in plucked chords and a sine sweep)");
  cmd->add_option("--levels", options->levels,
                  "peak levels in dB, comma-separated decimals from -120 to +20, or asis (default -30,-18,-6,0)")
      ->type_name("LIST");
  cmd->add_option("--json", options->jsonFile, "also write the figures as JSON to FILE")->type_name("FILE");
  addAnalysisOptionFlags(*cmd, options->analysis);
  addFitFlags(*cmd, options->fit);
  cmd->callback([options, model] {
    // Whether MODEL was given is known only after parsing, so the demo path is filled in here and
    // not as the field's initial value.
    if (model->count() == 0) options->model = demoModelPath();
    evaluate(*options);
  });
}

}  // namespace ombrel::cli
