// The hidden `ombrel batch-worker MODEL DIR` that `ombrel batch` starts once
// per model: measures the model into DIR (event.json and, when asked, the
// impulse responses, the plot and the evaluation) and writes one line of
// JSON with the model's facts and figures to standard output.
#include "capture/metrics.h"
#include "cli/analyze.h"
#include "cli/batch.h"
#include "cli/capture.h"
#include "cli/commands.h"
#include "cli/output_file.h"
#include "cli/plot.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace ombrel::cli {

namespace {

namespace fs = std::filesystem;

struct WorkerOptions {
  std::string model;
  std::string dir;
  BatchOutputs outputs;
  AnalysisOptions analysis;
};

// Tests make the worker for one model die as a crashing model would, or
// hang as a model that never finishes.
void misbehaveWhenTestAsks(const std::string& model) {
  const auto named = [&](const char* variable) {
    const char* name = std::getenv(variable);
    return name != nullptr && fs::path(model).filename() == name;
  };
  if (named("OMBREL_BATCH_TEST_KILL")) std::raise(SIGKILL);
  if (named("OMBREL_BATCH_TEST_HANG"))
    for (;;) ::pause();
}

void work(const WorkerOptions& options) {
  misbehaveWhenTestAsks(options.model);
  const fs::path dir(options.dir);
  AnalyzeRequest request;
  request.model = options.model;
  request.analysis = options.analysis;
  request.intermediates = options.outputs.plot;
  request.record = true;
  const AnalyzeOutcome outcome = analyzeModel(request);
  writeFileAtomically(dir / "event.json", eventLine(outcome));
  if (options.outputs.ir) writeImpulseResponses(dir, outcome);
  const capture::Capture capture = capture::captureFromFir(outcome.firG1, outcome.firG2, options.analysis);
  if (options.outputs.plot)
    writePlot((dir / "plot.png").string(),
              PlotInput{options.model, &*outcome.record, outcome.rate, &capture, &*outcome.intermediates});

  nlohmann::ordered_json facts;
  facts["architecture"] = outcome.record->architecture;
  facts["sample_rate"] = outcome.rate;
  facts["weights"] = outcome.record->weights.size();
  facts["seconds"] = outcome.seconds;
  if (options.outputs.evaluate) {
    capture::PreparedModel model = capture::loadModel(options.model);
    const capture::MaterialFigures figures = capture::evaluateMaterial(
        model, capture, capture::builtInMaterial(model.rate), capture::kDefaultLevelsDb, false);
    writeFileAtomically(dir / "evaluation.json",
                        capture::evaluationDocument(options.model, model, options.analysis, {figures}).dump(2) + "\n");
    const nlohmann::ordered_json esr = capture::esrPercentFields(figures);
    facts["esr_percent"] = esr;
  }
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
  cmd->callback([options] { work(*options); });
}

}  // namespace ombrel::cli
