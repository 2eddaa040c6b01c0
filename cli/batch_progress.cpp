/*
 * Reports a batch's progress on standard error and records the signals that interrupt it. Progress
 * keeps the counts, which finished updates, and on a terminal redraws a single line from them.
 * InterruptionGuard installs a handler that does no more than store a signal number, which other
 * code polls through interrupted. endBySignal then lets the process die by that signal.
 */
#include "cli/batch_progress.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include <sys/ioctl.h>
#include <unistd.h>

namespace ombrel::cli {

namespace {

// A handler may portably write a volatile sig_atomic_t. Later signals do not replace the first.
volatile std::sig_atomic_t caughtSignal = 0;
extern "C" void onInterrupt(int signal) {
  if (caughtSignal == 0) caughtSignal = signal;
}

}  // namespace

Progress::Progress(std::size_t total, bool terminal) : total_(total), terminal_(terminal), started_(Clock::now()) {}

void Progress::finished(const Entry& e, bool measuredNow) {
  ++done_;
  if (e.status != "ok" && e.status != "skipped") ++failed_;
  // Resumed models count as done but not as measured, so they do not inflate the rate.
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
  if (!terminal_) return;
  draw();
  std::fprintf(stderr, "\n");
}

void Progress::draw() {
  lastDraw_ = Clock::now();
  const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  const double rate = seconds > 0 ? static_cast<double>(measured_) / seconds : 0.0;
  char left[32] = "--:--";
  if (rate > 0) {
    // With 10 models measured in 20 seconds the rate is 0.5, so 25 remaining ones show as "0:50".
    // Until one is measured the time stays "--:--".
    const auto remaining = static_cast<long>(static_cast<double>(total_ - done_) / rate);
    std::snprintf(left, sizeof left, "%ld:%02ld", remaining / 60, remaining % 60);
  }
  char figures[160];
  std::snprintf(figures, sizeof figures, "%zu/%zu done, %zu failed, %.1f models/s, %s left", done_, total_, failed_,
                rate, left);
  // One line that fits the terminal, whose width may change while it runs:
  // a line that wraps is drawn anew below itself at every update.
  winsize size{};
  const std::size_t columns = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
  const std::size_t room = columns - 1;  // the last column would wrap on some terminals
  std::string line = figures;
  constexpr std::size_t kBarWidth = 30;
  // The bar adds its 30 cells, two brackets and a space. Where these do not fit, the figures are
  // shown alone.
  if (line.size() + kBarWidth + 3 <= room) {
    // Integer division rounds down: 3 of 8 fills 11 cells. An empty batch shows a full bar and
    // avoids dividing by zero.
    const std::size_t filled = total_ == 0 ? kBarWidth : kBarWidth * done_ / total_;
    std::string bar(1, '[');
    bar.append(filled, '#').append(kBarWidth - filled, '.').append("] ");
    line.insert(0, bar);
  }
  if (line.size() > room) line.resize(room);
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
}

InterruptionGuard::InterruptionGuard() {
  struct sigaction action {};
  // The flags stay zero, without SA_RESTART, so a blocking wait can fail with EINTR and let its
  // caller notice the signal.
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  // Cleared before the handlers go in; clearing it afterwards could lose a signal that had just
  // arrived.
  caughtSignal = 0;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
}

InterruptionGuard::~InterruptionGuard() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
}

bool InterruptionGuard::interrupted() { return caughtSignal != 0; }

int InterruptionGuard::signal() { return caughtSignal; }

void endBySignal(int signal) {
  std::fflush(stderr);
  // The default action must be back and the signal unblocked before raise, or the handler would
  // run again or the signal stay pending.
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(signal);
  std::_Exit(128 + signal);  // in case the signal's default action does not end a process
}

}  // namespace ombrel::cli
