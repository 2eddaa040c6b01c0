// Subcommands of the `ombrel` command-line tool. Each adds itself to the
// application; its callback throws CliFailure to end with exit status 1.
#pragma once

#include "capture/model.h"

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

// The commands add themselves to CLI11's application; only their own units
// include CLI11, whose header costs seconds of compile time in every unit
// that includes it.
namespace CLI {
class App;
}  // namespace CLI

namespace ombrel::cli {

// A failure the tool reports as its message on standard error and exit 1.
struct CliFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A usage error found after the command line was parsed (a value of the
// wrong form): its message and exit 2, as for CLI11's own usage errors.
struct UsageError : CliFailure {
  using CliFailure::CliFailure;
};

// Path of the model shipped for the README's first command.
std::string demoModelPath();

// Runs `load` (which reads the model file at `path`) and returns what it
// returns; a failure becomes a CliFailure with the path in front of the
// loader's message ("PATH: Config file doesn't exist!"). Running out of
// memory is passed on as it is.
template <class Load>
auto withModelPath(const std::string& path, Load&& load) {
  try {
    return std::forward<Load>(load)();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    std::string message = e.what();
    if (!message.empty() && message.back() == '\n') message.pop_back();
    throw CliFailure(path + ": " + message);
  }
}

// The model file at `path`, loaded and prepared (capture::loadModel), with
// the path in front of a failure's message.
inline capture::PreparedModel loadModelFile(const std::string& path) {
  return withModelPath(path, [&] { return capture::loadModel(path); });
}

void addRenderCommand(CLI::App& app);
void addInfoCommand(CLI::App& app);
void addAnalyzeCommand(CLI::App& app);
void addServeCommand(CLI::App& app);
void addEvaluateCommand(CLI::App& app);
void addBatchCommand(CLI::App& app);
void addBatchWorkerCommand(CLI::App& app);

}  // namespace ombrel::cli
