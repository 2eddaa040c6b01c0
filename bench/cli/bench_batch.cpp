// Throughput of `ombrel batch` against the number of workers at a time.
// Every run measures the same folder of distinct LSTM models (about a tenth
// of a second each) into a fresh output folder. Reported per N: models per
// second, and the speed-up and efficiency against the one-worker rate of
// the same binary (the target is an efficiency of at least 0.8 up to the
// number of physical cores).
#include "cli/batch.h"
#include "tools/model_documents.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// One LSTM layer of hidden size 16 with weights from a seeded generator.
std::string lstmModel(unsigned seed) {
  namespace md = model_documents;
  constexpr int kHidden = 16;
  const std::vector<float> weights = md::uniform_weights(md::lstm_weight_count(1, 1, kHidden), 0.2f, seed);
  return md::model("LSTM", md::lstm_config(1, 1, kHidden), weights, {.sample_rate = 48000}).dump();
}

class Library {
public:
  explicit Library(int models) {
    std::string pattern = (fs::temp_directory_path() / "ombrel-bench-batch-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    fs::create_directories(root_ / "models");
    for (int i = 0; i < models; ++i)
      std::ofstream(root_ / "models" / ("lstm" + std::to_string(i) + ".nam")) << lstmModel(static_cast<unsigned>(i));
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

const Library& library() {
  static const Library lib(4 * ombrel::cli::physicalCores());
  return lib;
}

bool runBatch(int jobs, const fs::path& out) {
  std::vector<std::string> args = {
      OMBREL_CLI_PATH,     "batch", (library().root() / "models").string(), "--out", out.string(), "-j",
      std::to_string(jobs)};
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
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double oneWorkerRate = 0.0;

void BM_BatchThroughput(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  const fs::path out = library().root() / "out";
  double seconds = 0.0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(out, ec);
    const auto start = std::chrono::steady_clock::now();
    if (!runBatch(jobs, out)) {
      state.SkipWithError("ombrel batch failed");
      return;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    seconds += s;
  }
  const double rate = static_cast<double>(library().count()) * static_cast<double>(state.iterations()) / seconds;
  if (jobs == 1) oneWorkerRate = rate;
  state.counters["models_per_s"] = rate;
  if (oneWorkerRate > 0) {
    state.counters["speedup"] = rate / oneWorkerRate;
    state.counters["efficiency"] = rate / oneWorkerRate / jobs;
  }
}

void jobCounts(benchmark::internal::Benchmark* b) {
  const int cores = ombrel::cli::physicalCores();
  for (int n = 1; n < cores; n *= 2) b->Arg(n);
  b->Arg(cores);
}

BENCHMARK(BM_BatchThroughput)->Apply(jobCounts)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
