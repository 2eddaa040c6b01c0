// Heap scratch arrays for the numeric routines and the analysis stages.
//
// A failed allocation gives a null array instead of an exception, so a
// routine can release what it took and return with its output untouched.
// Tests make allocations fail through the seam below.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace ombrel {

using ScratchArray = std::unique_ptr<float[]>;

// Takes `count` floats (contents undefined) or returns null when the heap,
// or the test seam, refuses. Safe from any thread.
ScratchArray takeScratch(std::size_t count) noexcept;

// Asks the seam for one allocation, counted like takeScratch: true when it
// is granted. For allocations that are not float arrays.
bool scratchSeamGrants() noexcept;

// A value-initialised T from the heap, or null when the heap or the seam
// refuses (one attempt).
template <class T>
std::unique_ptr<T> takeScratchObject() noexcept {
  if (!scratchSeamGrants()) return nullptr;
  return std::unique_ptr<T>(new (std::nothrow) T());
}

// Test seam: after this call the next `successes` scratch allocations succeed
// and every later one fails; a negative value removes the limit (the
// default). Process-wide.
void setScratchAllocationLimit(long successes) noexcept;

// Test seam: after this call the allocation that comes `skipped` attempts
// later (0: the very next one) is refused and every other one is granted; a
// negative value removes the refusal. Process-wide, and independent of the
// limit above.
void setScratchSingleRefusal(long skipped) noexcept;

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

// Refuses the one allocation `skipped` attempts from now while it is in
// scope, then removes the refusal.
class ScratchRefusalGuard {
public:
  explicit ScratchRefusalGuard(long skipped) noexcept { setScratchSingleRefusal(skipped); }
  ~ScratchRefusalGuard() { setScratchSingleRefusal(-1); }
  ScratchRefusalGuard(const ScratchRefusalGuard&) = delete;
  ScratchRefusalGuard& operator=(const ScratchRefusalGuard&) = delete;
};

}  // namespace ombrel
