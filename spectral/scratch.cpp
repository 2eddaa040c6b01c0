/*
 * Hands out scratch memory through a gate that can refuse on demand. Each request takes a number
 * from a shared counter, is compared with the single refused number, then draws on the remaining
 * allowance if one is set. Relaxed ordering is enough because the atomics publish no other data.
 */
#include "spectral/scratch.h"

#include <atomic>
#include <new>

namespace ombrel {
namespace {
std::atomic<long> remainingSuccesses{-1};
std::atomic<long> attempts{0};
// Attempt number (as counted by `attempts`) to refuse; negative for none.
std::atomic<long> refusedAttempt{-1};

bool seamAllows() noexcept {
  long remaining = remainingSuccesses.load(std::memory_order_relaxed);
  while (remaining >= 0) {
    if (remaining == 0) return false;
    // A failed exchange reloads `remaining`, so the loop tests for zero again and concurrent
    // callers cannot overdraw the allowance.
    if (remainingSuccesses.compare_exchange_weak(remaining, remaining - 1, std::memory_order_relaxed)) return true;
  }
  return true;
}
}  // namespace

bool scratchSeamGrants() noexcept {
  const long attempt = attempts.fetch_add(1, std::memory_order_relaxed);
  if (attempt == refusedAttempt.load(std::memory_order_relaxed)) return false;
  return seamAllows();
}

ScratchArray takeScratch(std::size_t count) noexcept {
  if (!scratchSeamGrants()) return nullptr;
  return ScratchArray(new (std::nothrow) float[count]);
}

void setScratchAllocationLimit(long successes) noexcept {
  remainingSuccesses.store(successes < 0 ? -1 : successes, std::memory_order_relaxed);
}

void setScratchSingleRefusal(long skipped) noexcept {
  // Numbers start at 0, so the current count is the next attempt's number: after 7 attempts,
  // skipping 2 refuses number 9.
  refusedAttempt.store(skipped < 0 ? -1 : attempts.load(std::memory_order_relaxed) + skipped,
                       std::memory_order_relaxed);
}

long scratchAllocationCount() noexcept { return attempts.load(std::memory_order_relaxed); }

}  // namespace ombrel
