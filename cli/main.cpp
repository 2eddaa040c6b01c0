#include "cli/analyze.h"
#include "cli/commands.h"
#include "nam/kernel_path.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

// What `ombrel --version` prints.
std::string versionLine() {
  return std::string("ombrel " OMBREL_VERSION ", engine kernels: ") + nam::kernels::activePathName();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"ombrel: measure neural audio models and run them like a host would"};
  app.set_version_flag("--version", versionLine());
  app.require_subcommand(1);
  ombrel::cli::addAnalyzeCommand(app);
  ombrel::cli::addRenderCommand(app);
  ombrel::cli::addInfoCommand(app);
  ombrel::cli::addServeCommand(app);
  ombrel::cli::addEvaluateCommand(app);
  ombrel::cli::addBatchCommand(app);
  ombrel::cli::addBatchWorkerCommand(app);
  try {
    nam::kernels::checkProcessor();
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end with 0; every usage error with 2.
    return app.exit(e) == 0 ? 0 : 2;
  } catch (const ombrel::cli::AnalysisTimedOut& e) {
    std::fprintf(stderr, "ombrel: %s\n", e.what());
    std::fflush(stderr);
    // The plugin's worker still runs the model; ending normally would wait
    // for it without limit.
    std::_Exit(1);
  } catch (const ombrel::cli::UsageError& e) {
    std::fprintf(stderr, "ombrel: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    // Some engine messages already end with a newline; print exactly one.
    std::string message = e.what();
    if (!message.empty() && message.back() == '\n') message.pop_back();
    std::fprintf(stderr, "ombrel: %s\n", message.c_str());
    return 1;
  }
  return 0;
}
