// The hidden `ombrel batch-worker MODEL DIR` that `ombrel batch` starts once
// per model: measures the model (and with --fit fits its capture) into DIR
// (event.json and, when asked, the impulse responses, the plot and the
// evaluation) and writes one line of JSON with the model's facts and
// figures, and which outputs it wrote, to standard output.
#include "capture/metrics.h"
#include "cli/analyze.h"
#include "cli/batch.h"
#include "cli/capture.h"
#include "cli/commands.h"
#include "cli/fit.h"
#include "cli/output_file.h"
#include "cli/plot.h"
#include "cli/report_clips.h"
#include "cli/report_page.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/time.h>
#include <unistd.h>

namespace ombrel::cli {

namespace {

namespace fs = std::filesystem;

struct WorkerOptions {
  std::string model;
  std::string dir;
  BatchOutputs outputs;
  AnalysisOptions analysis;
  FitFlags fit;
  double timeLimit = 0.0;  // seconds; 0: none
};

// The worker's own time limit, for when the batch that started it cannot
// stop it: a message and exit status 1 once it has passed.
char timeLimitMessage[128];
std::size_t timeLimitMessageSize = 0;

extern "C" void onTimeLimit(int) {
  const ssize_t written = ::write(STDERR_FILENO, timeLimitMessage, timeLimitMessageSize);
  static_cast<void>(written);
  std::_Exit(1);
}

void setTimeLimit(double seconds) {
  if (!(seconds > 0)) return;
  const int n = std::snprintf(timeLimitMessage, sizeof timeLimitMessage,
                              "ombrel: no result within %g s; the worker stopped itself\n", seconds);
  timeLimitMessageSize = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof timeLimitMessage - 1) : 0;
  struct sigaction action {};
  action.sa_handler = onTimeLimit;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGALRM, &action, nullptr);
  itimerval timer{};
  const double whole = std::floor(seconds);
  timer.it_value.tv_sec = static_cast<time_t>(std::min(whole, 1e9));
  timer.it_value.tv_usec = static_cast<suseconds_t>((seconds - whole) * 1e6);
  ::setitimer(ITIMER_REAL, &timer, nullptr);
}

// Runs one output's writer; a failure is reported under the output's name
// and leaves the others to be written.
template <typename Write>
void writeOutput(const char* name, nlohmann::ordered_json& written, nlohmann::ordered_json& failed, Write write) {
  try {
    write();
    written.push_back(name);
  } catch (const std::exception& e) {
    failed[name] = e.what();
  }
}

void work(const WorkerOptions& options) {
  setTimeLimit(options.timeLimit);
  const fs::path dir(options.dir);
  AnalyzeRequest request;
  request.model = options.model;
  request.analysis = startOptions(options.fit, options.analysis);
  request.intermediates = options.outputs.plot || options.outputs.report;
  request.record = true;
  AnalyzeOutcome outcome = analyzeModel(request);
  const capture::Capture start = capture::captureFromFir(outcome.firG1, outcome.firG2, request.analysis);
  // The fit replaces the outcome's filters before anything is written.
  std::optional<capture::FitReport> fitReport;
  if (options.fit.fit) fitReport = fitOutcome(outcome, options.model, start, options.fit, false);
  const capture::Capture capture = capture::captureFromFir(outcome.firG1, outcome.firG2, request.analysis);
  // The event is the result itself; the other outputs are each written on
  // their own, so that one that cannot be written loses only itself.
  writeFileAtomically(dir / "event.json", eventLine(outcome));
  nlohmann::ordered_json written = {"event"}, failed = nlohmann::ordered_json::object();
  std::optional<ImpulseResponseGains> irGains;
  if (options.outputs.ir) {
    writeOutput("ir", written, failed,
                [&] { irGains = writeImpulseResponses(dir, outcome, options.outputs.irNormalize); });
    if (irGains) written.push_back("ir-gains");
  }
  // The intermediates are there only when a plot is asked for.
  const PlotInput plot{options.model,
                       &*outcome.record,
                       outcome.rate,
                       &capture,
                       outcome.intermediates ? &*outcome.intermediates : nullptr,
                       fitReport ? &start : nullptr};
  if (options.outputs.plot) writeOutput("plot", written, failed, [&] { writePlot((dir / "plot.png").string(), plot); });

  // The evaluation and the clips share one load of the model: the
  // evaluation runs fresh instances made from its record (PreparedRun) and
  // leaves the loaded one in the state the clips start from.
  std::optional<capture::PreparedModel> loaded;
  const auto prepared = [&]() -> capture::PreparedModel& {
    if (!loaded) loaded = loadModelFile(options.model);
    return *loaded;
  };
  nlohmann::ordered_json facts;
  facts["architecture"] = outcome.record->architecture;
  facts["sample_rate"] = outcome.rate;
  facts["weights"] = outcome.record->weights.size();
  facts["seconds"] = outcome.seconds;
  if (const auto metadata = metadataStrings(outcome.record->metadata); !metadata.empty()) facts["metadata"] = metadata;
  if (options.outputs.evaluate)
    writeOutput("evaluate", written, failed, [&] {
      capture::PreparedModel& model = prepared();
      const capture::Material material = capture::builtInMaterial(model.rate);
      const auto evaluate = [&](const capture::Capture& c) {
        return capture::evaluateMaterial(model, c, material, capture::kDefaultLevelsDb, false);
      };
      const capture::MaterialFigures figures = evaluate(capture);
      nlohmann::ordered_json document = capture::evaluationDocument(options.model, model, request.analysis, {figures});
      if (fitReport) {
        document["fit"] = capture::toJson(*fitReport);
        // Before the fit, the start's figures; a fit not used kept the start.
        facts["esr_percent"] = capture::esrPercentFields(fitReport->used ? evaluate(start) : figures);
        facts["esr_percent_fit"] = capture::esrPercentFields(figures);
      } else {
        facts["esr_percent"] = capture::esrPercentFields(figures);
      }
      writeFileAtomically(dir / "evaluation.json", document.dump(2) + "\n");
    });
  if (fitReport) facts["fit"] = capture::toJson(*fitReport);
  if (irGains) facts["ir_gains_db"] = {{"g1", irGains->g1Db}, {"g2", irGains->g2Db}};
  if (options.outputs.report)
    writeOutput("report", written, failed, [&] {
      writePlot((dir / "plot.svg").string(), plot);
      writeListeningClips(dir, prepared(), capture);
    });
  // Read by the batch and not kept in its records.
  facts["written"] = written;
  if (!failed.empty()) facts["not_written"] = failed;
  const std::string line = facts.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void addBatchWorkerCommand(CLI::App& app) {
  auto options = std::make_shared<WorkerOptions>();
  CLI::App* cmd = app.add_subcommand("batch-worker", "one model of a batch (started by ombrel batch)");
  cmd->group("");  // not listed in the help
  cmd->add_option("MODEL", options->model)->required();
  cmd->add_option("DIR", options->dir)->required();
  addBatchOutputFlags(*cmd, options->outputs);
  addAnalysisOptionFlags(*cmd, options->analysis);
  addFitFlags(*cmd, options->fit);
  cmd->add_option("--time-limit", options->timeLimit, "seconds after which the worker stops itself");
  cmd->callback([options] {
    // The batch's records and lines name the model already, so its path is
    // taken off the front of a failure's message.
    try {
      work(*options);
    } catch (const std::exception& e) {
      const std::string prefix = options->model + ": ";
      const std::string message = e.what();
      if (message.rfind(prefix, 0) == 0) throw CliFailure(message.substr(prefix.size()));
      throw;
    }
  });
}

}  // namespace ombrel::cli
