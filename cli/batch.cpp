// `ombrel batch PATH... --out DIR`: every model file found under the paths
// is measured in a worker process of its own (`ombrel batch-worker`), and
// each model's results go to DIR/NAME-HASH/; DIR/summary.csv and
// DIR/summary.json list every model. A later run into the same DIR skips
// what is complete already. The parts: finding and hashing the models
// (batch_models), naming the outputs (batch_names), the workers
// (batch_workers), installing and resuming results (batch_results), the
// progress display and interruptions (batch_progress) and the summaries
// (batch_summary).
#include "cli/batch.h"
#include "nam/kernel_path.h"

#include "cli/batch_entry.h"
#include "cli/batch_models.h"
#include "cli/batch_names.h"
#include "cli/batch_progress.h"
#include "cli/batch_results.h"
#include "cli/batch_summary.h"
#include "cli/batch_workers.h"
#include "cli/commands.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ombrel::cli {

namespace {

namespace fs = std::filesystem;

// Hashes and names each model, and finds what is complete already or
// measured twice; returns the entries to measure.
std::vector<std::size_t> planMeasurements(std::vector<Entry>& entries, const BatchOptions& options, const fs::path& out,
                                          Progress& progress) {
  std::map<std::string, std::size_t> byName;
  std::vector<std::size_t> queue;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    if (e.status != "pending") {
      progress.finished(e, false);
      continue;
    }
    std::string error;
    e.sha256 = sha256OfFile(e.path, error);
    if (e.sha256.empty()) {
      e.status = "failed";
      e.message = "cannot read the file: " + error;
      progress.finished(e, false);
      continue;
    }
    e.name = outputName(e.path, e.sha256);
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
// result.
void settleEntries(std::vector<Entry>& entries, bool interrupted, const std::string& fatal) {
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
    }
  }
}

void runBatch(const BatchOptions& options) {
  if (options.jobs < 0) throw CliFailure("-j must be at least 1");
  if (!(options.timeout > 0)) throw CliFailure("--timeout must be more than 0 seconds");
  const fs::path out(options.out);
  checkWritable(out);
  removeLeftovers(out);

  std::vector<Entry> entries = findModels(options.paths, out);
  if (entries.empty()) throw CliFailure("no model files (*.nam, *.json) found");
  Progress progress(entries.size(), ::isatty(STDERR_FILENO) == 1);
  const std::vector<std::size_t> queue = planMeasurements(entries, options, out, progress);

  std::string fatal;
  bool interrupted = false;
  {
    const InterruptionGuard guard;
    fatal = measureInWorkers(entries, queue, options, out, progress);
    interrupted = InterruptionGuard::interrupted();
  }
  progress.end();
  settleEntries(entries, interrupted, fatal);
  writeSummaries(entries, options, out);

  std::size_t failed = 0;
  for (const Entry& e : entries) failed += e.status != "ok";
  if (interrupted) {
    std::fprintf(stderr, "ombrel: interrupted; %zu of %zu models were not measured\n", failed, entries.size());
    endAsInterrupted();
  }
  if (failed > 0) {
    for (const Entry& e : entries)
      if (e.status != "ok")
        std::fprintf(stderr, "ombrel: %s: %s: %s\n", e.status.c_str(), e.path.c_str(), e.message.c_str());
    throw CliFailure(std::to_string(failed) + " of " + std::to_string(entries.size()) + " models were not measured");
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
}

void addBatchCommand(CLI::App& app) {
  auto options = std::make_shared<BatchOptions>();
  CLI::App* cmd =
      app.add_subcommand("batch", "Measure every model under the given files and folders, one worker process each");
  cmd->add_option("PATH", options->paths, "model files, and folders searched for *.nam and *.json")->required();
  cmd->add_option("--out", options->out, "output folder")->required()->type_name("DIR");
  cmd->add_option("-j", options->jobs, "models measured at a time (default: the number of physical cores)")
      ->type_name("N");
  cmd->add_option("--timeout", options->timeout, "time limit per model in seconds (default 300)")->type_name("SECONDS");
  addBatchOutputFlags(*cmd, options->outputs);
  addAnalysisOptionFlags(*cmd, options->analysis);
  // The program each worker runs instead of this tool (tests use one that
  // misbehaves on request); not listed in the help.
  cmd->add_option("--worker", options->worker)->group("");
  cmd->callback([options] { runBatch(*options); });
}

}  // namespace ombrel::cli
