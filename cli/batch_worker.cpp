// The hidden `ombrel batch-worker MODEL DIR` that `ombrel batch` starts once
// per model: measures the model into DIR (event.json and, when asked, the
// impulse responses, the plot and the evaluation) and writes one line of
// JSON with the model's facts and figures to standard output.
#include "cli/analyze.h"
#include "cli/batch.h"
#include "cli/capture.h"
#include "cli/commands.h"
#include "cli/evaluation.h"
#include "cli/output_file.h"
#include "cli/plot.h"

#include <cstdio>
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

void work(const WorkerOptions& options) {
  const fs::path dir(options.dir);
  AnalyzeRequest request;
  request.model = options.model;
  request.analysis = options.analysis;
  request.intermediates = options.outputs.plot;
  request.record = true;
  const AnalyzeOutcome outcome = analyzeModel(request);
  writeFileAtomically(dir / "event.json", eventLine(outcome));
  if (options.outputs.ir) writeImpulseResponses(dir, outcome);
  const Capture capture = captureFromFir(outcome.firG1, outcome.firG2);
  if (options.outputs.plot)
    writePlot((dir / "plot.png").string(), PlotInput{options.model, &*outcome.record, outcome.rate, options.analysis,
                                                     &capture, &*outcome.intermediates});

  nlohmann::ordered_json facts;
  facts["architecture"] = outcome.record->architecture;
  facts["sample_rate"] = outcome.rate;
  facts["weights"] = outcome.record->weights.size();
  facts["seconds"] = outcome.seconds;
  if (options.outputs.evaluate) {
    LoadedModel model = loadModel(options.model);
    const MaterialFigures figures =
        evaluateMaterial(model, capture, builtInMaterial(model.rate), kDefaultLevelsDb, false);
    writeFileAtomically(dir / "evaluation.json",
                        evaluationDocument(options.model, model, options.analysis, {figures}).dump(2) + "\n");
    nlohmann::ordered_json esr;
    for (const LevelFigures& level : figures.levels) {
      const std::string at = std::to_string(static_cast<int>(*level.levelDb));
      esr["esr_" + at + "db"] = level.silent ? nlohmann::ordered_json() : nlohmann::ordered_json(100 * level.esr);
      esr["esr_pre_" + at + "db"] =
          level.silent ? nlohmann::ordered_json() : nlohmann::ordered_json(100 * level.esrPreEmphasis);
    }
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
