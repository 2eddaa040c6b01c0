// Choosing the kernel table (nam/kernels/kernels.h) for this processor.
#pragma once

#include "nam/kernels/kernels.h"

#include <string>
#include <vector>

namespace nam::kernels {

// The features of the processor running this program.
unsigned processor_features();

// The names of the features in `features`, e.g. "AVX2, FMA".
std::string feature_names(unsigned features);

// This build's tables, lowest first: the kernel paths the build system
// compiles (OMBREL_KERNELS_* definitions), which the tools list
// (nam/kernels/list_paths.cpp) for the scripts.
std::vector<const Table*> candidates();

// The table to use for a processor with `features`, given the value of
// OMBREL_KERNELS (null or empty: the widest the processor runs). On refusal
// the table is null and `error` says why.
struct Choice {
  const Table* table;
  std::string error;
};
Choice choose(const std::vector<const Table*>& tables, unsigned features, const char* request);

// The table in use, chosen at the first call; raises std::runtime_error
// when none can run (checkProcessor in nam/kernel_path.h says why).
const Table& active();

// Every table of this build that this processor can run, lowest first.
std::vector<const Table*> supported();

// While it exists, the engine runs on `table` instead (tests and benchmarks
// compare the paths in one process this way). Create and destroy it only
// while no model is running.
class ScopedPath {
public:
  explicit ScopedPath(const Table& table);
  ~ScopedPath();
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

private:
  const Table* _previous;
};

}  // namespace nam::kernels
