// Subcommands of the `ombrel` command-line tool. Each adds itself to the
// application; its callback throws CliFailure to end with exit status 1.
#pragma once

#include <CLI/CLI.hpp>

#include <stdexcept>
#include <string>

namespace ombrel::cli {

// A failure the tool reports as its message on standard error and exit 1.
struct CliFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Path of the model shipped for the README's first command.
std::string demoModelPath();

void addRenderCommand(CLI::App& app);
void addInfoCommand(CLI::App& app);
void addAnalyzeCommand(CLI::App& app);
void addServeCommand(CLI::App& app);
void addEvaluateCommand(CLI::App& app);
void addBatchCommand(CLI::App& app);
void addBatchWorkerCommand(CLI::App& app);

}  // namespace ombrel::cli
