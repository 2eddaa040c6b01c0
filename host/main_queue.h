// The main queue: work submitted from any thread runs later on the one main
// thread, in submission order. The main thread is whichever thread drains
// the queue (the application's event loop, or a tool or test standing in
// for it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace ombrel::host {

class MainQueue {
public:
  using Work = std::function<void()>;

  // Any thread. Queues `work` and returns without running it.
  void post(Work work);

  // Main thread. Runs queued work, including work queued meanwhile, until
  // the queue is empty; returns how many items ran.
  std::size_t runPending();

  // Main thread. Waits up to `timeout` for work and runs the first item;
  // returns whether one ran.
  bool runOne(std::chrono::milliseconds timeout);

  // Main thread. Runs work as it arrives until `done()` holds (checked
  // before waiting and after every item) or `timeout` has passed; returns
  // `done()`.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

private:
  // Takes the first item, waiting for one until `deadline` (not at all
  // without one).
  bool takeOne(Work& work, std::optional<std::chrono::steady_clock::time_point> deadline);

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Work> queue;
};

// The process's main queue. It lives until the process ends and is never
// destroyed, so that a worker may post to it at any time.
MainQueue& mainQueue();

}  // namespace ombrel::host
