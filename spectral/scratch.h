// Heap scratch arrays for the numeric routines and the analysis stages.
//
// A failed allocation gives a null array instead of an exception, so a
// routine can release what it took and return with its output untouched.
// Tests make allocations fail through the seam below.
#pragma once

#include <cstddef>
#include <memory>

namespace ombrel {

using ScratchArray = std::unique_ptr<float[]>;

// Takes `count` floats (contents undefined) or returns null when the heap,
// or the test seam, refuses. Safe from any thread.
ScratchArray takeScratch(std::size_t count) noexcept;

// Test seam: after this call the next `successes` scratch allocations succeed
// and every later one fails; a negative value removes the limit (the
// default). Process-wide.
void setScratchAllocationLimit(long successes) noexcept;

// Number of scratch allocations attempted since the process started.
long scratchAllocationCount() noexcept;

// Restores the unlimited state when it goes out of scope.
class ScratchLimitGuard {
public:
  explicit ScratchLimitGuard(long successes) noexcept { setScratchAllocationLimit(successes); }
  ~ScratchLimitGuard() { setScratchAllocationLimit(-1); }
  ScratchLimitGuard(const ScratchLimitGuard&) = delete;
  ScratchLimitGuard& operator=(const ScratchLimitGuard&) = delete;
};

}  // namespace ombrel
