// What a batch shows while it runs (a progress bar on a terminal, a line
// per model otherwise) and how it takes an interruption.
#pragma once

#include "cli/batch_entry.h"

#include <chrono>
#include <csignal>
#include <cstddef>

namespace ombrel::cli {

class Progress {
public:
  Progress(std::size_t total, bool terminal);

  // One model is done; `measuredNow` when this run measured it.
  void finished(const Entry& e, bool measuredNow);
  // Redraws the bar now and then while workers run.
  void tick();
  // Ends the bar's line, the bar showing every model done.
  void end();

private:
  void draw();

  using Clock = std::chrono::steady_clock;
  std::size_t total_, done_ = 0, failed_ = 0, measured_ = 0;
  bool terminal_;
  Clock::time_point started_, lastDraw_{};
};

// Catches SIGINT, SIGTERM and SIGHUP (a closed terminal or a dropped
// connection) while it lives, so that the batch stops its workers and
// writes its summary before it ends; restores the previous handling when it
// goes.
class InterruptionGuard {
public:
  InterruptionGuard();
  ~InterruptionGuard();
  InterruptionGuard(const InterruptionGuard&) = delete;
  InterruptionGuard& operator=(const InterruptionGuard&) = delete;

  static bool interrupted();
  // The first signal caught, or 0.
  static int signal();

private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previous_[3]{};
};

// Ends the process by `signal` as an interrupted program does (a calling
// shell sees 128 + its number, and stops too).
[[noreturn]] void endBySignal(int signal);

}  // namespace ombrel::cli
