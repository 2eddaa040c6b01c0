// Linear FIR models on the controller's 10240-frame blocks.
#include "nam/dsp.h"
#include "nam/model_limits.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_LinearBlock(benchmark::State& state) {
  const int taps = static_cast<int>(state.range(0));
  constexpr int kFrames = static_cast<int>(nam::limits::kBudgetBlockFrames);
  // The `true` asks for a bias, so the weights number one more than the taps: 32 for 31 taps.
  nam::Linear model(taps, true, std::vector<float>(static_cast<std::size_t>(taps) + 1, 0.01f), 48000.0);
  model.Reset(48000.0, kFrames);
  std::vector<float> input(kFrames, 0.25f), output(kFrames);
  for (auto _ : state) {
    model.process(input.data(), output.data(), kFrames);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  // Counts frames, not blocks, so the items-per-second rate is samples per second and compares
  // across block sizes.
  state.SetItemsProcessed(state.iterations() * kFrames);
}
// Each argument is a tap count; the time shown is for one whole block.
BENCHMARK(BM_LinearBlock)->Arg(31)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace
