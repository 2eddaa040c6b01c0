#include "host/main_queue.h"

#include <utility>

namespace ombrel::host {

void MainQueue::post(Work work) {
  {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(work));
  }
  arrived.notify_all();
}

bool MainQueue::takeOne(Work& work, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex);
  const auto ready = [this] { return !queue.empty(); };
  if (!(deadline ? arrived.wait_until(lock, *deadline, ready) : ready())) {
    return false;
  }
  work = std::move(queue.front());
  queue.pop_front();
  return true;
}

std::size_t MainQueue::runPending() {
  std::size_t ran = 0;
  Work work;
  // The work runs outside the lock so that it may post more.
  while (takeOne(work, std::nullopt)) {
    work();
    ++ran;
  }
  return ran;
}

bool MainQueue::runOne(std::chrono::milliseconds timeout) {
  Work work;
  if (!takeOne(work, std::chrono::steady_clock::now() + timeout)) {
    return false;
  }
  work();
  return true;
}

bool MainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Work work;
  while (!done()) {
    if (!takeOne(work, deadline)) {
      return done();
    }
    work();
  }
  return true;
}

MainQueue& mainQueue() {
  // Never destroyed, like the platform's main queue it stands for: the
  // worker may still post a delivery while the process exits, after the
  // static destructors have begun and before the worker has been waited for.
  static MainQueue* const queue = new MainQueue;
  return *queue;
}

}  // namespace ombrel::host
