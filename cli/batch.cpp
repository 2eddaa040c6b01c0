// `ombrel batch PATH... --out DIR`: every model file found under the paths
// is measured by one of N worker processes (`ombrel batch-worker`), and
// each model's results go to DIR/NAME-HASH/; DIR/summary.csv and
// DIR/summary.json list every model. A later run into the same DIR skips
// what is complete already. The parts: finding and hashing the models
// (batch_models), naming the outputs (batch_names), the workers
// (batch_workers), installing and resuming results (batch_results), the
// progress display and interruptions (batch_progress) and the summaries
// (batch_summary).
#include "cli/batch.h"

#include "cli/batch_entry.h"
#include "cli/batch_models.h"
#include "cli/batch_names.h"
#include "cli/batch_progress.h"
#include "cli/batch_results.h"
#include "cli/batch_summary.h"
#include "cli/batch_workers.h"
#include "cli/commands.h"
#include "cli/report_page.h"
#include "cli/sound_file.h"
#include "nam/kernel_path.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <unistd.h>

namespace ombrel::cli {

namespace {

namespace fs = std::filesystem;

// Hashes and names each model, and finds what is complete already or
// measured twice; returns the entries to measure. Stops early when the
// batch is interrupted, leaving the rest pending.
std::vector<std::size_t> planMeasurements(std::vector<Entry>& entries, const BatchOptions& options, const fs::path& out,
                                          Progress& progress) {
  std::map<std::string, std::size_t> byName;
  std::vector<std::size_t> queue;
  const std::string resultOptionsText = resultOptions(options);
  for (std::size_t i = 0; i < entries.size() && !InterruptionGuard::interrupted(); ++i) {
    Entry& e = entries[i];
    if (e.status != "pending") {
      progress.finished(e, false);
      continue;
    }
    std::string error;
    e.sha256 = sha256OfFile(e.path, error, true);
    if (InterruptionGuard::interrupted()) break;
    if (e.sha256.empty()) {
      e.status = "failed";
      e.message = "cannot read the file: " + error;
      progress.finished(e, false);
      continue;
    }
    e.name = outputName(e.path, e.sha256, resultOptionsText);
    if (const auto it = byName.find(e.name); it != byName.end()) {
      e.sameAs = it->second;
      continue;
    }
    byName.emplace(e.name, i);
    if (resumeFromEarlierRun(e, options, out)) {
      progress.finished(e, false);
      continue;
    }
    queue.push_back(i);
  }
  return queue;
}

// What is left pending was not measured; duplicates take their first's
// result (and count as done only now).
void settleEntries(std::vector<Entry>& entries, bool interrupted, const std::string& fatal, Progress& progress) {
  for (Entry& e : entries) {
    if (e.status == "pending" && !e.sameAs) {
      e.status = "interrupted";
      e.message = interrupted ? "the batch was interrupted" : fatal;
    }
    if (e.sameAs) {
      const Entry& first = entries[*e.sameAs];
      e.status = first.status == "pending" ? "interrupted" : first.status;
      e.facts = first.facts;
      e.resumed = first.resumed;
      e.message = "same file content and name as " + first.path + "; measured once";
      if (first.status != "ok") e.message += ": " + first.message;
      progress.finished(e, false);
    }
  }
}

// A check of an option's number that CLI11 reports as a usage error.
CLI::Validator numberCheck(bool (*accept)(double), const std::string& message) {
  return CLI::Validator(
      [accept, message](std::string& text) {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        return end != text.c_str() && *end == '\0' && accept(value) ? std::string() : message;
      },
      "");
}

bool failedEntry(const Entry& e) { return e.status != "ok" && e.status != "skipped"; }

// The fit material's files, each checked as sound before any model is
// measured (so that a file that cannot be used fails the batch, not each
// model in turn) and hashed for the records.
void hashFitMaterial(BatchOptions& options) {
  options.fitMaterialSha256.clear();
  if (!options.fit.fit) return;
  for (const std::string& path : options.fit.material) {
    const SoundFileStream check(path, 0.0);
    std::string error;
    const std::string sha256 = sha256OfFile(path, error);
    if (sha256.empty()) throw CliFailure("cannot read " + path + ": " + error);
    options.fitMaterialSha256.push_back(sha256);
  }
}

void runBatch(BatchOptions& options) {
  hashFitMaterial(options);
  // From the start: an interruption while the models are found and hashed
  // ends the batch as well, with its summary.
  const InterruptionGuard guard;
  const fs::path out(options.out);
  checkWritable(out);
  removeLeftovers(out);

  std::vector<Entry> entries = findModels(options.paths, out);
  const auto skipped = static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.status == "skipped"; }));
  if (entries.size() == skipped && !InterruptionGuard::interrupted()) {
    for (const Entry& e : entries) std::fprintf(stderr, "ombrel: skipped: %s: %s\n", e.path.c_str(), e.message.c_str());
    throw CliFailure("no model files (*.nam, *.json) found");
  }
  Progress progress(entries.size(), ::isatty(STDERR_FILENO) == 1);
  const std::vector<std::size_t> queue = planMeasurements(entries, options, out, progress);
  ReportRefresher page(out);
  const auto writePage = [&](bool running) {
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    std::size_t done = 0;
    for (const Entry& e : entries) {
      records.push_back(resultRecord(e, options));
      done += e.status != "pending";
    }
    page.write(records, {running, done, entries.size()});
  };
  // While the batch runs, its page is rewritten as results come in (at most
  // once per interval); a page that cannot be written stops nothing.
  const auto refreshPage = [&] {
    if (!options.outputs.report || !page.due()) return;
    try {
      writePage(true);
    } catch (const CliFailure& failure) {
      std::fprintf(stderr, "ombrel: %s\n", failure.what());
    }
  };
  refreshPage();
  const std::string fatal = InterruptionGuard::interrupted()
                                ? std::string()
                                : measureInWorkers(entries, queue, options, out, progress, refreshPage);
  const int signal = InterruptionGuard::signal();
  settleEntries(entries, signal != 0, fatal, progress);
  progress.end();
  writeSummaries(entries, options, out);
  const std::string endSummary = endSummaryText(entries, options);
  std::fwrite(endSummary.data(), 1, endSummary.size(), stderr);
  if (options.outputs.report) {
    writePage(false);
    std::fprintf(stderr, "ombrel batch: page in %s\n", (out / "report.html").c_str());
  }
  std::fprintf(stderr, "ombrel batch: summary in %s and %s\n", (out / "summary.csv").c_str(),
               (out / "summary.json").c_str());

  const auto failed = static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), failedEntry));
  const std::size_t models = entries.size() - skipped;
  if (signal != 0) {
    std::fprintf(stderr, "ombrel: interrupted by SIG%s; %zu of %zu models were not measured\n", sigabbrev_np(signal),
                 failed, models);
    endBySignal(signal);
  }
  if (failed > 0) {
    for (const Entry& e : entries)
      if (failedEntry(e))
        std::fprintf(stderr, "ombrel: %s: %s: %s\n", e.status.c_str(), e.path.c_str(), e.message.c_str());
    throw CliFailure(std::to_string(failed) + " of " + std::to_string(models) + " models were not measured");
  }
}

}  // namespace

int physicalCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const bool haveMask = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
  std::set<std::pair<std::string, std::string>> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (haveMask && !CPU_ISSET(cpu, &allowed)) continue;
    const std::string topology = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    std::ifstream package(topology + "physical_package_id"), core(topology + "core_id");
    std::string p, c;
    if (package >> p && core >> c) cores.emplace(p, c);
  }
  if (!cores.empty()) return static_cast<int>(cores.size());
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

std::string engineKernelPath() { return nam::kernels::activePathName(); }

void addBatchOutputFlags(CLI::App& command, BatchOutputs& outputs) {
  command.add_flag("--ir", outputs.ir, "also write each model's g1.wav and g2.wav");
  command.add_flag("--plot", outputs.plot, "also draw each model's plot.png");
  command.add_flag("--evaluate", outputs.evaluate, "also evaluate each capture on the built-in program material");
  command.add_flag("--report", outputs.report,
                   "also write DIR/report.html, a page of every model with its plot and clips to listen to "
                   "(implies --ir, --plot and --evaluate)");
  command.add_flag("--ir-normalize", outputs.irNormalize,
                   "write each impulse response at peak 1.0 and the gains removed (dB) to gains.json, in the "
                   "records too (implies --ir)");
}

void addBatchCommand(CLI::App& app) {
  auto options = std::make_shared<BatchOptions>();
  CLI::App* cmd = app.add_subcommand(
      "batch", "Measure every model under the given files and folders in worker processes, N at a time");
  cmd->add_option("PATH", options->paths, "model files, and folders searched for *.nam and *.json")->required();
  cmd->add_option("--out", options->out, "output folder")->required()->type_name("DIR");
  cmd->add_option("-j", options->jobs, "models measured at a time (default, and 0: one per physical core)")
      ->type_name("N")
      ->check(numberCheck([](double n) { return n >= 0; }, "must be 0 or more"));
  cmd->add_option("--timeout", options->timeout, "time limit per model in seconds (default 300)")
      ->type_name("SECONDS")
      ->check(numberCheck([](double s) { return s > 0; }, "must be more than 0 seconds"));
  addBatchOutputFlags(*cmd, options->outputs);
  addAnalysisOptionFlags(*cmd, options->analysis);
  addFitFlags(*cmd, options->fit);
  // The program each worker runs instead of this tool (tests use one that
  // misbehaves on request); not listed in the help.
  cmd->add_option("--worker", options->worker)->group("");
  cmd->footer(
      "Each model's results go to DIR/NAME-HASH/ (event.json; g1.wav and g2.wav, plot.png, evaluation.json when "
      "asked for; with --report also plot.svg and the clips clip_{model,capture}_{-18,-6}db.flac, all shown by "
      "DIR/report.html). DIR/summary.csv and DIR/summary.json list every model with its status (ok, failed, timeout, "
      "interrupted, skipped) and the reason for any other than ok; ESR figures are in percent.\n\n"
      "--fit fits each capture in its model's worker and implies --evaluate: the records hold the ESR before "
      "(esr_percent) and after the fit (esr_percent_fit) and the fit's outcome (fit: used, stop, iterations, "
      "seconds). --ir-normalize puts the gains removed from g1 and g2 in gains.json and the records (ir_gains_db). "
      "Results of other options (--refine, --fit and its start and material, --ir-normalize) go to folders of "
      "their own, NAME-HASH-OPTIONS.\n\n"
      "Resume: a later batch into the same DIR skips each model whose result there is complete and intact (every "
      "file's size and hash as recorded) for the same file content, options and tool version and holds at least "
      "the outputs asked for; it never removes outputs an earlier run made. Ctrl-C, SIGTERM and SIGHUP stop the "
      "workers and write the summary first.\n\n"
      "Exit status: 0 when every model was measured, 1 when any was not, 2 for a usage error, and 128 + the "
      "signal's number when interrupted.");
  cmd->callback([options] {
    BatchOutputs& outputs = options->outputs;
    if (outputs.report) outputs.ir = outputs.plot = outputs.evaluate = true;
    if (outputs.irNormalize) outputs.ir = true;
    // The figures before and after the fit are the point of fitting a library.
    if (options->fit.fit) outputs.evaluate = true;
    runBatch(*options);
  });
}

}  // namespace ombrel::cli
