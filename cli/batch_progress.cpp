#include "cli/batch_progress.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ombrel::cli {

namespace {

volatile std::sig_atomic_t interruptedFlag = 0;
extern "C" void onInterrupt(int) { interruptedFlag = 1; }

}  // namespace

Progress::Progress(std::size_t total, bool terminal) : total_(total), terminal_(terminal), started_(Clock::now()) {}

void Progress::finished(const Entry& e, bool measuredNow) {
  ++done_;
  if (e.status != "ok") ++failed_;
  if (measuredNow) ++measured_;
  if (terminal_) {
    draw();
  } else {
    std::string text =
        "ombrel batch: [" + std::to_string(done_) + "/" + std::to_string(total_) + "] " + e.status + " " + e.path;
    if (!e.message.empty()) text += ": " + e.message;
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

void Progress::tick() {
  if (terminal_ && Clock::now() - lastDraw_ > std::chrono::milliseconds(250)) draw();
}

void Progress::end() {
  if (terminal_) std::fprintf(stderr, "\n");
}

void Progress::draw() {
  lastDraw_ = Clock::now();
  constexpr std::size_t kWidth = 30;
  const std::size_t filled = total_ == 0 ? kWidth : kWidth * done_ / total_;
  const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  const double rate = seconds > 0 ? static_cast<double>(measured_) / seconds : 0.0;
  char left[32] = "--:--";
  if (rate > 0) {
    const auto remaining = static_cast<long>(static_cast<double>(total_ - done_) / rate);
    std::snprintf(left, sizeof left, "%ld:%02ld", remaining / 60, remaining % 60);
  }
  std::fprintf(stderr, "\r\033[K[%s%s] %zu/%zu done, %zu failed, %.1f models/s, %s left",
               std::string(filled, '#').c_str(), std::string(kWidth - filled, '.').c_str(), done_, total_, failed_,
               rate, left);
  std::fflush(stderr);
}

InterruptionGuard::InterruptionGuard() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  interruptedFlag = 0;
  ::sigaction(SIGINT, &action, &previousInt_);
  ::sigaction(SIGTERM, &action, &previousTerm_);
}

InterruptionGuard::~InterruptionGuard() {
  ::sigaction(SIGINT, &previousInt_, nullptr);
  ::sigaction(SIGTERM, &previousTerm_, nullptr);
}

bool InterruptionGuard::interrupted() { return interruptedFlag != 0; }

void endAsInterrupted() {
  std::fflush(stderr);
  std::signal(SIGINT, SIG_DFL);
  std::raise(SIGINT);
  std::abort();  // not reached: SIGINT's default action ends the process
}

}  // namespace ombrel::cli
