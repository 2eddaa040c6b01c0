// Chooses the kernel table for the running processor. This unit is always
// compiled for the target's baseline, so its checks run on any processor of
// the target, before any code compiled for a wider instruction set.
#include "nam/kernels/dispatch.h"

#include "nam/kernel_path.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

namespace nam::kernels {

// Defined in build_features.cpp.
extern const unsigned kBuildFeatures;

#if defined(OMBREL_KERNELS_BASELINE)
namespace baseline {
const Table& table();
}
#endif
#if defined(OMBREL_KERNELS_AVX2)
namespace avx2 {
const Table& table();
}
#endif
#if defined(OMBREL_KERNELS_AVX512)
namespace avx512 {
const Table& table();
}
#endif

namespace {

struct FeatureName {
  unsigned feature;
  const char* name;
};

constexpr FeatureName kFeatureNames[] = {
    {kSse3, "SSE3"},
    {kSsse3, "SSSE3"},
    {kSse41, "SSE4.1"},
    {kSse42, "SSE4.2"},
    {kPopcnt, "POPCNT"},
    {kAvx, "AVX"},
    {kAvx2, "AVX2"},
    {kFma, "FMA"},
    {kBmi, "BMI"},
    {kBmi2, "BMI2"},
    {kAvx512f, "AVX-512 F"},
    {kAvx512dq, "AVX-512 DQ"},
    {kAvx512bw, "AVX-512 BW"},
    {kAvx512vl, "AVX-512 VL"},
    {kAvx512cd, "AVX-512 CD"},
};

// Plain C formatting: this also runs before the program's own static
// objects exist (see check_build_features below).
void format_feature_names(unsigned features, char* out, std::size_t size) {
  out[0] = '\0';
  for (const FeatureName& f : kFeatureNames) {
    if ((features & f.feature) == 0) continue;
    if (out[0] != '\0') std::strncat(out, ", ", size - std::strlen(out) - 1);
    std::strncat(out, f.name, size - std::strlen(out) - 1);
  }
}

unsigned detect_features() {
  unsigned features = 0;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // __builtin_cpu_supports also checks that the operating system saves the
  // wide registers (XGETBV), not only that the processor has them.
  if (__builtin_cpu_supports("sse3")) features |= kSse3;
  if (__builtin_cpu_supports("ssse3")) features |= kSsse3;
  if (__builtin_cpu_supports("sse4.1")) features |= kSse41;
  if (__builtin_cpu_supports("sse4.2")) features |= kSse42;
  if (__builtin_cpu_supports("popcnt")) features |= kPopcnt;
  if (__builtin_cpu_supports("avx")) features |= kAvx;
  if (__builtin_cpu_supports("avx2")) features |= kAvx2;
  if (__builtin_cpu_supports("fma")) features |= kFma;
  if (__builtin_cpu_supports("bmi")) features |= kBmi;
  if (__builtin_cpu_supports("bmi2")) features |= kBmi2;
  if (__builtin_cpu_supports("avx512f")) features |= kAvx512f;
  if (__builtin_cpu_supports("avx512dq")) features |= kAvx512dq;
  if (__builtin_cpu_supports("avx512bw")) features |= kAvx512bw;
  if (__builtin_cpu_supports("avx512vl")) features |= kAvx512vl;
  if (__builtin_cpu_supports("avx512cd")) features |= kAvx512cd;
#endif
  return features;
}

// A build compiled as a whole for more than the baseline (OMBREL_NATIVE)
// cannot run any of its own code on a processor without those instructions,
// not even its static initializers. This runs before them (constructors with
// a priority run before all others of the binary) and stops the process with
// a message instead of an illegal-instruction crash.
__attribute__((constructor(101))) void check_build_features() {
  const unsigned missing = kBuildFeatures & ~detect_features();
  if (missing == 0) return;
  char names[256];
  format_feature_names(missing, names, sizeof names);
  char message[512];
  const int length = std::snprintf(message, sizeof message,
                                   "ombrel: this build was compiled for a processor with %s, which this processor "
                                   "lacks; use a portable build (OMBREL_NATIVE off)\n",
                                   names);
  if (length > 0) {
    const ssize_t written = write(2, message, static_cast<std::size_t>(length));
    (void)written;
  }
  _exit(1);
}

const char* lowest_name(const std::vector<const Table*>& tables) { return tables.empty() ? "" : tables[0]->name; }

struct Selected {
  const Table* table;
  std::string error;
};

const Selected& selected() {
  static const Selected s = [] {
    const Choice c = choose(candidates(), processor_features(), std::getenv("OMBREL_KERNELS"));
    return Selected{c.table, c.error};
  }();
  return s;
}

}  // namespace

unsigned processor_features() {
  static const unsigned features = detect_features();
  return features;
}

std::string feature_names(unsigned features) {
  char names[256];
  format_feature_names(features, names, sizeof names);
  return names;
}

std::vector<const Table*> candidates() {
  std::vector<const Table*> tables;
#if defined(OMBREL_KERNELS_BASELINE)
  tables.push_back(&baseline::table());
#endif
#if defined(OMBREL_KERNELS_AVX2)
  tables.push_back(&avx2::table());
#endif
#if defined(OMBREL_KERNELS_AVX512)
  tables.push_back(&avx512::table());
#endif
  return tables;
}

Choice choose(const std::vector<const Table*>& tables, unsigned features, const char* request) {
  std::string names;
  for (auto it = tables.rbegin(); it != tables.rend(); ++it)
    names += std::string(names.empty() ? "" : ", ") + (*it)->name;
  if (request == nullptr || request[0] == '\0') {
    for (auto it = tables.rbegin(); it != tables.rend(); ++it)
      if (((*it)->needs & ~features) == 0) return {*it, ""};
    if (tables.empty()) return {nullptr, "this build has no kernel path"};
    return {nullptr, "this build's engine kernels need a processor with " + feature_names(tables[0]->needs) +
                         "; this processor lacks " + feature_names(tables[0]->needs & ~features) +
                         " (build with OMBREL_ISA=baseline for a build that runs on any processor)"};
  }
  const std::string wanted = request;
  for (const Table* t : tables) {
    if (wanted != t->name && !(wanted == "baseline" && t == tables[0])) continue;
    if ((t->needs & ~features) != 0)
      return {nullptr, "OMBREL_KERNELS=" + wanted + " asks for the " + t->name + " kernels, but this processor lacks " +
                           feature_names(t->needs & ~features)};
    return {t, ""};
  }
  return {nullptr, "OMBREL_KERNELS=" + wanted + " names no kernel path of this build (it has " + names +
                       "; \"baseline\" is " + lowest_name(tables) + ")"};
}

namespace {
std::atomic<const Table*> forced_table{nullptr};
}  // namespace

ScopedPath::ScopedPath(const Table& table) : _previous(forced_table.exchange(&table)) {}

ScopedPath::~ScopedPath() { forced_table.store(_previous); }

const Table& active() {
  if (const Table* forced = forced_table.load(std::memory_order_relaxed)) return *forced;
  const Selected& s = selected();
  if (s.table == nullptr) throw std::runtime_error(s.error);
  return *s.table;
}

std::vector<const Table*> supported() {
  std::vector<const Table*> tables;
  for (const Table* t : candidates())
    if ((t->needs & ~processor_features()) == 0) tables.push_back(t);
  return tables;
}

const char* activePathName() {
  if (const Table* forced = forced_table.load(std::memory_order_relaxed)) return forced->name;
  const Selected& s = selected();
  return s.table != nullptr ? s.table->name : "none";
}

void checkProcessor() { active(); }

}  // namespace nam::kernels
