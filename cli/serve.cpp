#include "Classes/ombrel_callback_bridge.h"
#include "Classes/ombrel_plugin.h"
#include "cli/capture.h"
#include "cli/commands.h"
#include "cli/fit.h"
#include "cli/line_reader.h"
#include "cli/serve_session.h"
#include "host/main_queue.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ombrel::cli {

namespace {

using namespace std::chrono_literals;

// Lines read but not yet answered; the reader waits beyond this, so that
// input arriving faster than it is answered cannot fill memory.
constexpr int kMaxLinesInFlight = 64;

void writeStdout(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void runServe(const AnalysisOptions& given, const FitFlags& fit) {
  const AnalysisOptions options = startOptions(fit, given);
  OmbrelCallbackBridge::setAnalysisOptions(options);
  // Standard output carries the protocol; the diagnostic line goes aside.
  // With --fit each result event carries the fitted filters instead.
  const auto write = [&](const std::string& line) {
    writeStdout(fit.fit ? fittedEventLine(line, fit, options) : line);
  };
  ServeSession session(write, OmbrelPlugin::fileOutput(stderr));
  host::MainQueue& mainQueue = host::mainQueue();

  std::mutex mutex;
  std::condition_variable answered;
  int inFlight = 0;
  bool inputEnded = false;

  // Lines become main-queue work in arrival order, so that calls and event
  // deliveries share the one main thread in the order they arise.
  std::thread reader([&] {
    LineReader lines(STDIN_FILENO, ServeSession::kMaxLineBytes);
    while (std::optional<std::string> line = lines.next()) {
      {
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return inFlight < kMaxLinesInFlight; });
        ++inFlight;
      }
      mainQueue.post([&, text = std::move(*line)] {
        session.handleLine(text);
        {
          std::lock_guard lock(mutex);
          --inFlight;
        }
        answered.notify_all();
      });
    }
    mainQueue.post([&] { inputEnded = true; });
  });

  while (!inputEnded) {
    mainQueue.runOne(1h);
  }
  reader.join();
  // A running analysis still delivers its result before the server ends.
  OmbrelCallbackBridge::waitForRunningAnalysis();
  mainQueue.runPending();
}

}  // namespace

void addServeCommand(CLI::App& app) {
  CLI::App* command = app.add_subcommand(
      "serve", "Speak the plugin's channel protocol on standard input and output, one JSON object per line");
  auto options = std::make_shared<AnalysisOptions>();
  auto fit = std::make_shared<FitFlags>();
  addAnalysisOptionFlags(*command, *options);
  addFitFlags(*command, *fit);
  command->callback([options, fit] { runServe(*options, *fit); });
}

}  // namespace ombrel::cli
