// Throughput of `ombrel batch` against the number of workers at a time.
// Every run measures the same folder of distinct LSTM models into a fresh
// output folder. The folders (arg 1):
//   0  one size (hidden 16, about a sixth of a second each), 8 models per
//      physical core: eight waves at the most workers;
//   1  four sizes (hidden 8 to 32, in no order of size), 8 per core, where
//      the order the models start in decides how close together the
//      workers end;
//   2  one size, 4 per core: four waves at the most workers, so that the
//      last wave (the workers that end early and wait for the others)
//      weighs twice as much.
// Reported per N, each from the best of three runs: models per second, the
// speed-up and efficiency against the one-worker rate of the same binary
// and folder (the target is an efficiency of at least 0.8 up to the number
// of physical cores, 0.9 up to half of them), and where the rest goes:
// `busy`, the share of the N workers' time spent measuring (the seconds
// each model's record gives, summed, over N times the batch's time: the
// rest is the batch's own work, the workers' starts and the last wave),
// and `stretch`, a model's mean measuring time over that with one worker
// (what N models measured at once cost each other: shared caches, the
// processor's clock with many cores busy, and on a shared machine the
// cores other work holds). Efficiency is about busy(N) / busy(1) /
// stretch. `cores` is the processor time of the batch and its workers over
// N times the batch's time (above busy where an analysis runs a second
// thread), and `cpu_stretch` a model's processor time over that with one
// worker: a stretch above it is time a model waited for a core, one it
// shares is each model needing more processor time (the clock, the caches).
// OMBREL_BENCH_CLI names another build of the tool to run instead.
#include "cli/batch.h"
#include "tools/model_documents.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// One LSTM layer with weights from a seeded generator.
std::string lstmModel(int hidden, unsigned seed) {
  namespace md = model_documents;
  const std::vector<float> weights = md::uniform_weights(md::lstm_weight_count(1, 1, hidden), 0.2f, seed);
  return md::model("LSTM", md::lstm_config(1, 1, hidden), weights, {.sample_rate = 48000}).dump();
}

class Library {
public:
  Library(int models, bool mixed) {
    std::string pattern = (fs::temp_directory_path() / "ombrel-bench-batch-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    fs::create_directories(root_ / "models");
    // Mixed: the sizes in the names' order 8, 24, 16, 32, 8, ...
    constexpr int kMixed[] = {8, 24, 16, 32};
    for (int i = 0; i < models; ++i) {
      const int hidden = mixed ? kMixed[i % 4] : 16;
      char name[32];
      std::snprintf(name, sizeof name, "lstm%03d.nam", i);
      std::ofstream(root_ / "models" / name) << lstmModel(hidden, static_cast<unsigned>(i));
    }
    count_ = models;
  }
  ~Library() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  int count() const { return count_; }

private:
  fs::path root_;
  int count_ = 0;
};

const Library& library(int folder) {
  static const Library uniform(8 * ombrel::cli::physicalCores(), false);
  static const Library sizes(8 * ombrel::cli::physicalCores(), true);
  static const Library short_(4 * ombrel::cli::physicalCores(), false);
  return folder == 0 ? uniform : folder == 1 ? sizes : short_;
}

// The tool this build made, or OMBREL_BENCH_CLI (another build, to compare).
std::string cliPath() {
  const char* other = std::getenv("OMBREL_BENCH_CLI");
  return other != nullptr && *other != '\0' ? other : OMBREL_CLI_PATH;
}

// Runs the batch; false when it failed. `cpuSeconds` receives the processor
// time of the batch and its workers (user and system).
bool runBatch(const Library& library, int jobs, const fs::path& out, double& cpuSeconds) {
  std::vector<std::string> args = {
      cliPath(), "batch", (library.root() / "models").string(), "--out", out.string(), "-j", std::to_string(jobs)};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  };
  cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The measuring seconds of every model in the summary, summed.
double measuringSeconds(const fs::path& out) {
  std::ifstream in(out / "summary.json");
  const nlohmann::json summary = nlohmann::json::parse(in, nullptr, false);
  double total = 0.0;
  if (summary.is_array())
    for (const nlohmann::json& record : summary)
      if (record.contains("seconds") && record["seconds"].is_number()) total += record["seconds"].get<double>();
  return total;
}

// The one-worker rate and mean measuring seconds of each folder.
struct OneWorker {
  double rate = 0.0, modelSeconds = 0.0, modelCpu = 0.0;
};
OneWorker oneWorker[3];

void BM_BatchThroughput(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  const int folder = static_cast<int>(state.range(1));
  const Library& lib = library(folder);
  const fs::path out = lib.root() / "out";
  constexpr int kRuns = 3;
  double best = 0.0, bestMeasuring = 0.0, bestCpu = 0.0;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      std::error_code ec;
      fs::remove_all(out, ec);
      const auto start = std::chrono::steady_clock::now();
      double cpu = 0.0;
      if (!runBatch(lib, jobs, out, cpu)) {
        state.SkipWithError("ombrel batch failed");
        return;
      }
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (run == 0 || s < best) {
        best = s;
        bestMeasuring = measuringSeconds(out);
        bestCpu = cpu;
      }
    }
    state.SetIterationTime(best);
  }
  const double rate = static_cast<double>(lib.count()) / best;
  const double modelSeconds = bestMeasuring / lib.count();
  const double modelCpu = bestCpu / lib.count();
  if (jobs == 1) oneWorker[folder] = {rate, modelSeconds, modelCpu};
  state.counters["models_per_s"] = rate;
  state.counters["busy"] = bestMeasuring / (jobs * best);
  state.counters["cores"] = bestCpu / (jobs * best);
  if (oneWorker[folder].rate > 0) {
    state.counters["speedup"] = rate / oneWorker[folder].rate;
    state.counters["efficiency"] = rate / oneWorker[folder].rate / jobs;
    state.counters["stretch"] = modelSeconds / oneWorker[folder].modelSeconds;
    state.counters["cpu_stretch"] = modelCpu / oneWorker[folder].modelCpu;
  }
}

// 1, 2, 4, 8, ... and the physical cores, for each folder.
void jobCounts(benchmark::internal::Benchmark* b) {
  const int cores = ombrel::cli::physicalCores();
  for (int folder : {0, 1, 2}) {
    for (int n = 1; n < cores; n *= 2) b->Args({n, folder});
    b->Args({cores, folder});
  }
}

BENCHMARK(BM_BatchThroughput)->Apply(jobCounts)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
