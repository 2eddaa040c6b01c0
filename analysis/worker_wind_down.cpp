/*
 * Polls a thread until it ends, and stops it once the grace period is over.
 */
#include "analysis/worker_wind_down.h"

namespace ombrel {
namespace {
constexpr juce::uint32 kGraceMilliseconds = 100;
constexpr int kPollMilliseconds = 2;
}  // namespace

void windDownWorker(juce::Thread& worker) {
  const juce::uint32 start = juce::Time::getMillisecondCounter();
  while (worker.isThreadRunning()) {
    // Unsigned subtraction keeps the elapsed time right across a counter wrap.
    if (juce::Time::getMillisecondCounter() - start > kGraceMilliseconds) {
      worker.stopThread(-1);
      return;
    }
    juce::Thread::sleep(kPollMilliseconds);
  }
}

}  // namespace ombrel
