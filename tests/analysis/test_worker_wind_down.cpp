// The completion job's wait for the worker, and the job's posting where no
// message loop runs.
#include "analysis/ombrel_util.h"
#include "analysis/worker_wind_down.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <atomic>

namespace {

// Runs for `runMilliseconds`, or until asked to exit when `untilAsked` is
// set (giving up after 10 s so that a failing test cannot hang).
class TimedThread : public juce::Thread {
public:
  TimedThread(int runMilliseconds, bool untilAsked)
      : juce::Thread("Timed Test Thread"), _runMilliseconds(runMilliseconds), _untilAsked(untilAsked) {}
  ~TimedThread() override { stopThread(-1); }
  void run() override {
    const juce::uint32 start = juce::Time::getMillisecondCounter();
    while (juce::Time::getMillisecondCounter() - start < 10000) {
      if (_untilAsked && threadShouldExit()) break;
      if (!_untilAsked && juce::Time::getMillisecondCounter() - start >= static_cast<juce::uint32>(_runMilliseconds))
        break;
      juce::Thread::sleep(1);
    }
    askedToExit.store(threadShouldExit());
  }
  std::atomic<bool> askedToExit{false};

private:
  int _runMilliseconds;
  bool _untilAsked;
};

TEST(WorkerWindDown, ReturnsAtOnceForAThreadThatIsNotRunning) {
  TimedThread thread(0, false);
  ombrel::windDownWorker(thread);
  EXPECT_FALSE(thread.isThreadRunning());
}

// A worker that ends within the grace period is waited for, never told to
// stop early.
TEST(WorkerWindDown, ReturnsOnlyOnceAThreadThatEndsByItselfHasEnded) {
  TimedThread thread(20, false);
  ASSERT_TRUE(thread.startThread());
  ombrel::windDownWorker(thread);
  EXPECT_FALSE(thread.isThreadRunning());
  EXPECT_FALSE(thread.askedToExit.load());
}

TEST(WorkerWindDown, StopsAThreadStillRunningAfterTheGracePeriod) {
  TimedThread thread(0, true);
  ASSERT_TRUE(thread.startThread());
  ombrel::windDownWorker(thread);
  EXPECT_FALSE(thread.isThreadRunning());
  EXPECT_TRUE(thread.askedToExit.load());
}

TEST(ThreadEnd, WithoutAMessageLoopTheJobIsDropped) {
  ASSERT_EQ(juce::MessageManager::getInstanceWithoutCreating(), nullptr);
  OmbrelUtility::threadEnd();
  EXPECT_EQ(juce::MessageManager::getInstanceWithoutCreating(), nullptr);
}

}  // namespace
