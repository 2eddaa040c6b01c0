#include "Classes/ombrel_callback_bridge.h"
#include "Classes/ombrel_plugin.h"
#include "cli/capture.h"
#include "cli/commands.h"
#include "cli/fit.h"
#include "cli/line_reader.h"
#include "cli/serve_session.h"
#include "host/main_queue.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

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
  command->footer(
      "Protocol: one JSON object a line on standard input, one answer line for each, in input order.\n"
      "  {\"id\": N, \"method\": NAME, \"arguments\": VALUE}   a call on the method channel \"ombrel\":\n"
      "      getPlatformVersion, init, loadNamFile ({\"filePath\": PATH}), clearLoadNam\n"
      "  {\"id\": N, \"listen\": true} / {\"id\": N, \"cancel\": true}   attach / detach the event listener\n"
      "Answers: {\"id\": N, \"result\": VALUE}, {\"id\": N, \"error\": {\"code\", \"message\", \"details\"}} or\n"
      "{\"id\": N, \"notImplemented\": true}; each result event comes as {\"event\": {\"g1\", \"g2\", \"factor\",\n"
      "\"key\", \"type\"}} when the main queue delivers it, possibly between answers. A load while another\n"
      "is pending is answered false. A bad line is answered with the error BAD_REQUEST and the server\n"
      "goes on. At the end of input it lets a running analysis finish, writes its event and exits 0.\n"
      "Diagnostics go to standard error.");
  command->callback([options, fit] { runServe(*options, *fit); });
}

}  // namespace ombrel::cli
