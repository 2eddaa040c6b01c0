#include "spectral/scratch.h"

#include <atomic>
#include <new>

namespace ombrel {
namespace {
std::atomic<long> remainingSuccesses{-1};
std::atomic<long> attempts{0};

bool seamAllows() noexcept {
  long remaining = remainingSuccesses.load(std::memory_order_relaxed);
  while (remaining >= 0) {
    if (remaining == 0) return false;
    if (remainingSuccesses.compare_exchange_weak(remaining, remaining - 1, std::memory_order_relaxed)) return true;
  }
  return true;
}
}  // namespace

ScratchArray takeScratch(std::size_t count) noexcept {
  attempts.fetch_add(1, std::memory_order_relaxed);
  if (!seamAllows()) return nullptr;
  return ScratchArray(new (std::nothrow) float[count]);
}

void setScratchAllocationLimit(long successes) noexcept {
  remainingSuccesses.store(successes < 0 ? -1 : successes, std::memory_order_relaxed);
}

long scratchAllocationCount() noexcept { return attempts.load(std::memory_order_relaxed); }

}  // namespace ombrel
