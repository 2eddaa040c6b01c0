// The hidden `ombrel batch-worker` that `ombrel batch` starts. With
// `--serve` it measures one model after another as the batch asks: each
// request is one line on standard input, a JSON array of the arguments of
// the one-model form, and each answer one line on standard output. The
// one-model form `ombrel batch-worker MODEL DIR` measures the model (and
// with --fit fits its capture) into DIR (event.json and, when asked, the
// impulse responses, the plot and the evaluation) and writes the answer, one
// line of JSON with the model's facts and figures and which outputs it
// wrote, to standard output; in the serving form a model that cannot be
// measured is answered with {"error": MESSAGE} instead of ending the worker.
#include "capture/metrics.h"
#include "cli/analyze.h"
#include "cli/batch.h"
#include "cli/capture.h"
#include "cli/commands.h"
#include "cli/fit.h"
#include "cli/line_reader.h"
#include "cli/output_file.h"
#include "cli/plot.h"
#include "cli/report_clips.h"
#include "cli/report_page.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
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
  if (!(seconds > 0)) {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    return;
  }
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

// Measures the model and returns the answer line.
std::string work(const WorkerOptions& options) {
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
  setTimeLimit(0.0);  // the rest is the batch's time, not this model's
  return facts.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// The options of one model, on the subcommand or on a request's parser.
void addWorkerOptions(CLI::App& cmd, WorkerOptions& options) {
  cmd.add_option("MODEL", options.model);
  cmd.add_option("DIR", options.dir);
  addBatchOutputFlags(cmd, options.outputs);
  addAnalysisOptionFlags(cmd, options.analysis);
  addFitFlags(cmd, options.fit);
  cmd.add_option("--time-limit", options.timeLimit, "seconds after which the worker stops itself");
}

// The records and lines of the batch name the model already, so its path
// is taken off the front of a failure's message (and a last line end).
std::string failureText(const WorkerOptions& options, const std::exception& e) {
  std::string message = e.what();
  const std::string prefix = options.model + ": ";
  if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
  if (!message.empty() && message.back() == '\n') message.pop_back();
  return message;
}

std::string errorAnswer(const std::string& message) {
  return nlohmann::ordered_json{{"error", message}}.dump(-1, ' ', false,
                                                         nlohmann::ordered_json::error_handler_t::replace) +
         "\n";
}

constexpr std::size_t kMaxRequestBytes = 1 << 20;

// One request of the serving form: its answer, and whether the worker
// should end after giving it (it ran out of memory, and a fresh process
// serves the next model better).
std::pair<std::string, bool> answerRequest(const std::string& line) {
  const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
  std::vector<std::string> args;
  if (request.is_array())
    for (const nlohmann::json& a : request)
      if (a.is_string()) args.push_back(a.get<std::string>());
  if (!request.is_array() || args.size() != request.size() || line.size() > kMaxRequestBytes)
    return {errorAnswer("the worker could not read its request"), false};
  WorkerOptions options;
  CLI::App parser("one model of a batch", "batch-worker");
  addWorkerOptions(parser, options);
  std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first
  try {
    parser.parse(args);
  } catch (const CLI::ParseError& e) {
    return {errorAnswer(std::string("the worker's request is not valid: ") + e.what()), false};
  }
  if (options.model.empty() || options.dir.empty()) return {errorAnswer("the worker's request names no model"), false};
  try {
    return {work(options), false};
  } catch (const AnalysisTimedOut& e) {
    // The plugin's analysis still runs and cannot be waited for: this
    // worker ends, as the one-model form does.
    std::fprintf(stderr, "ombrel: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(1);
  } catch (const std::bad_alloc& e) {
    return {errorAnswer(failureText(options, e)), true};
  } catch (const std::exception& e) {
    return {errorAnswer(failureText(options, e)), false};
  }
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The serving form: requests on standard input until its end, answers on
// standard output. Both are kept to this loop; the rest of the process
// reads nothing and what it prints goes to standard error, so that no
// stray line is taken for an answer.
void serve() {
  // A serving worker measures many models: the tones are kept from one to
  // the next, and each analysis stays on one thread, so that N workers
  // take N cores (a second thread would gain a lone worker a sixth, and
  // only contend with the others when they fill the cores).
  setAnalysisRunning({.stageThread = false, .keepTones = true});
  const int requests = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  const int answers = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (requests < 0 || answers < 0)
    throw CliFailure(std::string("cannot keep the batch's pipes: ") + std::strerror(errno));
  std::fflush(stdout);
  if (const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC); none >= 0) {
    ::dup2(none, STDIN_FILENO);
    ::close(none);
  }
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  LineReader reader(requests, kMaxRequestBytes);
  while (const std::optional<std::string> line = reader.next()) {
    const auto [answer, end] = answerRequest(*line);
    setTimeLimit(0.0);  // also after a failure: the limit is the model's, not the wait for the next
    if (!writeAll(answers, answer) || end) break;
  }
  ::close(requests);
  ::close(answers);
}

}  // namespace

void addBatchWorkerCommand(CLI::App& app) {
  auto options = std::make_shared<WorkerOptions>();
  auto serving = std::make_shared<bool>(false);
  CLI::App* cmd = app.add_subcommand("batch-worker", "one model of a batch (started by ombrel batch)");
  cmd->group("");  // not listed in the help
  addWorkerOptions(*cmd, *options);
  cmd->add_flag("--serve", *serving, "measure the models the batch asks for on standard input, one a line");
  cmd->callback([options, serving] {
    if (*serving) {
      if (!options->model.empty() || !options->dir.empty()) throw UsageError("--serve takes no MODEL or DIR");
      serve();
      return;
    }
    if (options->model.empty() || options->dir.empty()) throw UsageError("MODEL and DIR are needed");
    std::string answer;
    try {
      answer = work(*options);
    } catch (const std::exception& e) {
      if (std::string_view(e.what()).starts_with(options->model + ": ")) throw CliFailure(failureText(*options, e));
      throw;
    }
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fflush(stdout);
  });
}

}  // namespace ombrel::cli
