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
  // Ends the bar's line.
  void end();

private:
  void draw();

  using Clock = std::chrono::steady_clock;
  std::size_t total_, done_ = 0, failed_ = 0, measured_ = 0;
  bool terminal_;
  Clock::time_point started_, lastDraw_{};
};

// Catches SIGINT and SIGTERM while it lives, so that the batch stops its
// workers and writes its summary before it ends; restores the previous
// handling when it goes.
class InterruptionGuard {
public:
  InterruptionGuard();
  ~InterruptionGuard();
  InterruptionGuard(const InterruptionGuard&) = delete;
  InterruptionGuard& operator=(const InterruptionGuard&) = delete;

  static bool interrupted();

private:
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
};

// Ends the process as an interrupted program does, so that a calling shell
// stops too.
[[noreturn]] void endAsInterrupted();

}  // namespace ombrel::cli
