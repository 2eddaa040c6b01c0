// One whole analysis run (excitation pass, 94 tones, both filters) on a
// model that costs next to nothing, so the figure is the analysis's own,
// and on the large WaveNet of the engine's benchmarks for the end-to-end
// time a real model takes. Single-threaded, as on the worker.
#include "analysis/analysis.h"
#include "analysis/transfer_function.h"
#include "analysis/work_areas.h"
#include "bench/nam/large_wavenet.h"
#include "nam/dsp.h"
#include "nam/lstm.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

constexpr int kMaxBlock = ombrel::kMaxAnalysisBlock;

void runAndKeep(nam::DSP* model) {
  static ombrel::Analysis analysis;
  analysis.run(model);
  benchmark::DoNotOptimize(analysis.firG1().data());
  benchmark::DoNotOptimize(analysis.firG2().data());
  benchmark::ClobberMemory();
}

// The base class copies input to output: the identity model.
void BM_AnalysisRunIdentity(benchmark::State& state) {
  nam::DSP model(48000.0);
  model.Reset(48000.0, kMaxBlock);
  for (auto _ : state) runAndKeep(&model);
}
BENCHMARK(BM_AnalysisRunIdentity)->Unit(benchmark::kMillisecond)->UseRealTime();

// A one-tap Linear model, as a model file would build it.
void BM_AnalysisRunLinear(benchmark::State& state) {
  nam::Linear model(1, false, std::vector<float>{1.0f}, 48000.0);
  model.Reset(48000.0, kMaxBlock);
  for (auto _ : state) runAndKeep(&model);
}
BENCHMARK(BM_AnalysisRunLinear)->Unit(benchmark::kMillisecond);

void BM_AnalysisRunLargeWaveNet(benchmark::State& state) {
  std::unique_ptr<nam::DSP> model = nam_bench::make_large_wavenet();
  model->Reset(48000.0, kMaxBlock);
  for (auto _ : state) runAndKeep(model.get());
}
BENCHMARK(BM_AnalysisRunLargeWaveNet)->Unit(benchmark::kMillisecond)->Iterations(3);

// The LSTM 1x24 of the engine's benchmarks, whose passes are cheap enough
// for the stages' own work beside them to show: real time, since the
// stages' helper thread works beside the model's.
void BM_AnalysisRunLstm24(benchmark::State& state) {
  const int hidden = 24;
  nam::lstm::LSTM model(
      1, 1, hidden,
      nam_bench::random_weights(static_cast<std::size_t>(nam::lstm::LSTM::count_weights(1, 1, hidden)), 0.2f), 48000.0);
  model.Reset(48000.0, kMaxBlock);
  for (auto _ : state) runAndKeep(&model);
}
BENCHMARK(BM_AnalysisRunLstm24)->Unit(benchmark::kMillisecond)->UseRealTime();

// The log-frequency smoothing alone (about 261,000 double logarithms).
void BM_SmoothMagnitude(benchmark::State& state) {
  std::vector<float> H(ombrel::kSpectrumBins, 0.5f);
  std::vector<float> S(ombrel::kSpectrumBins);
  for (auto _ : state) {
    ombrel::smoothMagnitude(H.data(), S.data());
    benchmark::DoNotOptimize(S.data());
  }
}
BENCHMARK(BM_SmoothMagnitude)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
