// Choosing the kernel table (nam/kernels/kernels.h) for this processor.
#pragma once

#include "nam/kernels/kernels.h"

#include <string>
#include <vector>

namespace nam::kernels {

// Instruction-set features that a table or the build as a whole needs.
enum Feature : unsigned {
  kSse3 = 1u << 0,
  kSsse3 = 1u << 1,
  kSse41 = 1u << 2,
  kSse42 = 1u << 3,
  kPopcnt = 1u << 4,
  kAvx = 1u << 5,
  kAvx2 = 1u << 6,
  kFma = 1u << 7,
  kBmi = 1u << 8,
  kBmi2 = 1u << 9,
  kAvx512f = 1u << 10,
  kAvx512dq = 1u << 11,
  kAvx512bw = 1u << 12,
  kAvx512vl = 1u << 13,
  kAvx512cd = 1u << 14,
};

// The features of the processor running this program.
unsigned processor_features();

// The names of the features in `features`, e.g. "AVX2, FMA".
std::string feature_names(unsigned features);

// A table of this build with the features it needs.
struct Candidate {
  const Table* table;
  unsigned needs;
};

// This build's tables, lowest first.
std::vector<Candidate> candidates();

// The table to use for a processor with `features`, given the value of
// OMBREL_KERNELS (null or empty: the widest the processor runs). On refusal
// the table is null and `error` says why.
struct Choice {
  const Table* table;
  std::string error;
};
Choice choose(const std::vector<Candidate>& tables, unsigned features, const char* request);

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
