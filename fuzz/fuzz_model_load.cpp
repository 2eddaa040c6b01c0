// Fuzzes model loading the way the load controller does it: the input
// bytes become a model file on disk, nam::get_dsp reads and builds it, and
// a model that loads is reset and run on a few short blocks.
//
// Refusals are exceptions and are expected. Crashes, sanitizer reports,
// leaks, hangs (run with -timeout) and runaway allocations (run with
// -rss_limit_mb / -malloc_limit_mb) are the faults this looks for.
#include "nam/dsp.h"
#include "nam/get_dsp.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kMaxBlock = 512;

// One file per fuzzing process, rewritten for every input. /dev/shm keeps
// the writes off the disk where it exists.
const std::filesystem::path& model_path() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    std::filesystem::path dir = "/dev/shm";
    if (!std::filesystem::is_directory(dir, ec)) dir = std::filesystem::temp_directory_path();
    return dir / ("ombrel_fuzz_model_" + std::to_string(::getpid()) + ".nam");
  }();
  return path;
}

struct RemoveAtExit {
  ~RemoveAtExit() {
    std::error_code ec;
    std::filesystem::remove(model_path(), ec);
  }
} remove_at_exit;

// A fixed test signal: a full-scale sine with an impulse and silence.
std::vector<float> test_signal() {
  std::vector<float> x(3 * kMaxBlock);
  for (std::size_t n = 0; n < x.size(); ++n) x[n] = static_cast<float>(std::sin(0.05 * static_cast<double>(n)));
  x[kMaxBlock] = 1.0f;
  for (std::size_t n = 2 * kMaxBlock; n < x.size(); ++n) x[n] = 0.0f;
  return x;
}

void run(nam::DSP& model) {
  static const std::vector<float> signal = test_signal();
  std::vector<float> input = signal;
  std::vector<float> output(input.size(), 0.0f);
  // Full blocks, then short ones of uneven length, so the histories both
  // fill and rewind.
  const int blocks[] = {kMaxBlock, kMaxBlock, 37, 1, 100, 0, kMaxBlock - 138};
  std::size_t start = 0;
  for (int frames : blocks) {
    model.process(input.data() + start, output.data() + start, frames);
    start += static_cast<std::size_t>(frames);
  }
  // Keep the results observable so the processing is not optimised away.
  volatile float sink = 0.0f;
  for (float y : output) sink = sink + y;
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream file(model_path(), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!file) std::abort();  // the harness itself failed; nothing to learn
  }
  std::unique_ptr<nam::DSP> model;
  try {
    model = nam::get_dsp(model_path());
  } catch (const std::exception&) {
    return 0;
  }
  if (!model) std::abort();  // a load that neither throws nor builds a model
  // A model that loaded must reset and run without raising anything.
  model->Reset(model->GetModelSampleRate(), kMaxBlock);
  run(*model);
  return 0;
}
