// Speed of the neural models on the analysis's stream (one block of 8192
// frames, then 94 blocks of 10240), in nanoseconds per sample, and of loading
// the large WaveNet. The WaveNet figure also reports its effective GFLOP/s
// and the ratio to this machine's single-core FMA peak, measured here by a
// short loop of independent vector FMAs.
#include "large_wavenet.h"
#include "nam/block_product.h"
#include "nam/convnet.h"
#include "nam/get_dsp.h"
#include "nam/kernel_path.h"
#include "nam/kernels/dispatch.h"
#include "nam/lstm.h"
#include "nam/model_limits.h"
#include "nam/wavenet.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

constexpr int kMaxBlock = static_cast<int>(nam::limits::kBudgetBlockFrames);
constexpr int kFirstBlock = 8192;
constexpr int kBlocks = 94;
constexpr double kStreamSamples = kFirstBlock + static_cast<double>(kBlocks) * kMaxBlock;

// Runs the analysis's stream through the model once. With `blocks`, appends
// there the time each of its full blocks took, in seconds: on a shared
// machine, where other work slows some blocks, the fastest and the median
// block are steadier figures than the whole stream's mean.
void run_stream(nam::DSP& model, std::vector<float>& input, std::vector<float>& output,
                std::vector<double>* blocks = nullptr) {
  model.process(input.data(), output.data(), kFirstBlock);
  for (int b = 0; b < kBlocks; ++b) {
    const auto start = std::chrono::steady_clock::now();
    model.process(input.data(), output.data(), kMaxBlock);
    if (blocks) blocks->push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  benchmark::DoNotOptimize(output.data());
}

std::vector<float> test_signal() {
  std::vector<float> x = nam_bench::random_weights(kMaxBlock, 0.5f, 7);
  return x;
}

// Google Benchmark prints an inverted rate with an "s" suffix; the value is
// in nanoseconds per sample.
void report_per_sample(benchmark::State& state) {
  // Seconds per (samples * 1e-9) = nanoseconds per sample.
  state.counters["ns_per_sample"] = benchmark::Counter(
      kStreamSamples * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// FLOP/s of independent vector FMAs on one core, by the widest kernel path
// this processor has (whichever path the models use).
double measure_fma_peak_flops() {
  const nam::kernels::Table& widest = *nam::kernels::supported().back();
  constexpr long kIterations = 20'000'000;
  double best = 0.0;
  for (int repeat = 0; repeat < 5; ++repeat) {
    const auto start = std::chrono::steady_clock::now();
    const double flops = widest.fma_loop(kIterations);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, flops / seconds);
  }
  return best;
}

double fma_peak_flops() {
  static const double peak = measure_fma_peak_flops();
  return peak;
}

void BM_FmaPeak(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fma_peak_flops());
  state.counters["peak_GFLOPs"] = fma_peak_flops() * 1e-9;
  state.SetLabel(std::string("widest path ") + nam::kernels::supported().back()->name + ", models on " +
                 nam::kernels::activePathName());
}
BENCHMARK(BM_FmaPeak)->Iterations(1);

void BM_LargeWaveNetStream(benchmark::State& state) {
  const bool gated = state.range(0) != 0;
  const double peak = fma_peak_flops();
  auto model = nam_bench::make_large_wavenet(gated);
  model->prewarm();
  model->Reset(48000.0, kMaxBlock);
  std::vector<float> input = test_signal(), output(kMaxBlock);
  std::vector<double> blocks;
  for (auto _ : state) run_stream(*model, input, output, &blocks);
  report_per_sample(state);
  const double macs = nam_bench::wavenet_macs_per_sample(nam_bench::large_wavenet_params(gated));
  const double flops = 2.0 * macs * kStreamSamples;
  // The fastest and the median block of 10240 samples: nanoseconds per
  // sample, and as a fraction of the peak.
  std::sort(blocks.begin(), blocks.end());
  const double fastest = blocks.front(), median = blocks[blocks.size() / 2];
  state.counters["fastest_block_ns"] = fastest * 1e9 / kMaxBlock;
  state.counters["fastest_block_fraction"] = 2.0 * macs * kMaxBlock / fastest / peak;
  state.counters["median_block_ns"] = median * 1e9 / kMaxBlock;
  state.counters["median_block_fraction"] = 2.0 * macs * kMaxBlock / median / peak;
  state.counters["GFLOPs"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MACs_per_sample"] = macs;
  state.counters["peak_GFLOPs"] = peak * 1e-9;
  state.counters["fraction_of_peak"] = benchmark::Counter(flops / peak, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::string("path ") + nam::kernels::activePathName());
}
BENCHMARK(BM_LargeWaveNetStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Whether the stream's slow blocks are the machine's: after every block of
// the large WaveNet's stream, the same core runs a product whose data stay
// in its own caches (a 16-channel layer's convolution over 384 columns, 100
// times), so that a block slowed by the model's own cache or memory traffic
// can be told from one slowed by other work on the core or its caches. The
// counters: the median and fastest block as fractions of the peak, the
// in-cache product's median and fastest, and the median over the blocks of
// the block's fraction divided by the product's measured right after it
// (steady, where the machine slows both alike).
void BM_LargeWaveNetBlocksBesideProduct(benchmark::State& state) {
  const double peak = fma_peak_flops();
  auto model = nam_bench::make_large_wavenet(false);
  model->prewarm();
  model->Reset(48000.0, kMaxBlock);
  std::vector<float> input = test_signal(), output(kMaxBlock);
  constexpr long kRows = 16, kDepth = 3 * kRows + 1, kColumns = 384, kRepeats = 100;
  const std::vector<float> weights = nam_bench::random_weights(kRows * kDepth, 0.2f, 3);
  const std::vector<float> x = nam_bench::random_weights(kRows * (kColumns + 8), 0.5f, 5);
  const std::vector<float> condition = nam_bench::random_weights(kColumns, 0.5f, 6);
  std::vector<float> out(kRows * kColumns);
  const std::vector<nam::ColumnSegment> segments{{x.data(), kRows, kRows},
                                                 {x.data() + 4 * kRows, kRows, kRows},
                                                 {x.data() + 8 * kRows, kRows, kRows},
                                                 {condition.data(), 1, 1}};
  const double block_flops =
      2.0 * nam_bench::wavenet_macs_per_sample(nam_bench::large_wavenet_params(false)) * kMaxBlock;
  const double product_flops = 2.0 * kRows * kDepth * kColumns * kRepeats;
  std::vector<double> blocks, products, ratios;
  auto seconds_of = [](auto&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    model->process(input.data(), output.data(), kFirstBlock);
    for (int b = 0; b < kBlocks; ++b) {
      const double block = seconds_of([&] { model->process(input.data(), output.data(), kMaxBlock); });
      const double product = seconds_of([&] {
        for (long r = 0; r < kRepeats; ++r) {
          nam::multiply_columns(weights.data(), kRows, segments.data(), static_cast<int>(segments.size()), nullptr,
                                nullptr, 0, out.data(), kRows, kColumns);
          benchmark::DoNotOptimize(out.data());
        }
      });
      blocks.push_back(block_flops / block / peak);
      products.push_back(product_flops / product / peak);
      ratios.push_back(blocks.back() / products.back());
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["block_median_fraction"] = median(blocks);
  state.counters["block_fastest_fraction"] = *std::max_element(blocks.begin(), blocks.end());
  state.counters["product_median_fraction"] = median(products);
  state.counters["product_fastest_fraction"] = *std::max_element(products.begin(), products.end());
  state.counters["block_over_product_median"] = median(ratios);
  state.SetLabel(std::string("path ") + nam::kernels::activePathName());
}
BENCHMARK(BM_LargeWaveNetBlocksBesideProduct)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// One layer's product on its own, as the WaveNet runs it: `rows` outputs
// from three taps of `rows` channels (K = 3 rows + 1 with the condition row)
// over runs of arg 3 columns (the WaveNet's runs are 384), or with arg 2 = 1
// the residual mix (K = rows, with an addend); arg 4 = 1 adds the layer's
// epilogue to the convolution (tanh, then the addition into the head's
// inputs), arg 4 = 2 that and the residual mix in the same call, the whole
// layer. The counter is the fraction of the FMA peak.
void BM_Product(benchmark::State& state) {
  const long rows = state.range(0);
  const bool residual = state.range(1) != 0;
  const long columns = state.range(2);
  const bool epilogue = state.range(3) != 0 && !residual;
  const bool mixed = state.range(3) == 2 && !residual;
  const long runs = std::max<long>(1, 3072 / columns);
  const long taps = residual ? 1 : 3;
  const long depth = residual ? rows : taps * rows + 1;
  const std::vector<float> weights = nam_bench::random_weights(static_cast<std::size_t>(rows * depth), 0.2f, 3);
  const std::vector<float> bias = nam_bench::random_weights(static_cast<std::size_t>(rows), 0.2f, 4);
  const std::vector<float> input = nam_bench::random_weights(static_cast<std::size_t>(rows * (columns + 8)), 0.5f, 5);
  const std::vector<float> condition = nam_bench::random_weights(static_cast<std::size_t>(columns), 0.5f, 6);
  std::vector<float> out(static_cast<std::size_t>(rows * columns)), head(out.size()), mix_out(out.size());
  const std::vector<float> mix_weights = nam_bench::random_weights(static_cast<std::size_t>(rows * rows), 0.2f, 7);
  std::vector<nam::ColumnSegment> segments;
  for (long k = 0; k < taps; ++k) segments.push_back({input.data() + 4 * k * rows, rows, rows});
  if (!residual) segments.push_back({condition.data(), 1, 1});
  const nam::kernels::ResidualMix mix{mix_weights.data(), bias.data(), input.data(), rows, mix_out.data(), rows};
  const nam::kernels::Epilogue tanh_head{nam::kernels::ElementFunction::kTanh, head.data(), rows, false,
                                         mixed ? &mix : nullptr};
  for (auto _ : state)
    for (long r = 0; r < runs; ++r) {
      nam::multiply_columns(weights.data(), rows, segments.data(), static_cast<int>(segments.size()), bias.data(),
                            residual ? out.data() : nullptr, rows, out.data(), rows, columns,
                            epilogue ? &tanh_head : nullptr);
      benchmark::DoNotOptimize(out.data());
    }
  const double flops = 2.0 * static_cast<double>(rows * (depth + (mixed ? rows : 0)) * columns * runs);
  state.counters["fraction_of_peak"] =
      benchmark::Counter(flops / fma_peak_flops(), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Product)->ArgsProduct({{8, 16, 32}, {0, 1}, {48, 384}, {0}});
BENCHMARK(BM_Product)->ArgsProduct({{8, 16, 32}, {0}, {384}, {1, 2}});

// The LSTM 1x24 on the analysis's stream; its gate products (96 x 25
// multiply-adds a sample) as a fraction of the FMA peak, over the whole
// stream and in its fastest and median blocks.
void BM_Lstm24Stream(benchmark::State& state) {
  const int hidden = 24;
  const std::size_t count = 4 * hidden * (1 + hidden) + 6 * hidden + hidden + 1;
  nam::lstm::LSTM model(1, 1, hidden, nam_bench::random_weights(count, 0.2f), 48000.0);
  model.Reset(48000.0, kMaxBlock);
  std::vector<float> input = test_signal(), output(kMaxBlock);
  std::vector<double> blocks;
  for (auto _ : state) run_stream(model, input, output, &blocks);
  report_per_sample(state);
  const double flops = 2.0 * 4 * hidden * (1 + hidden), peak = fma_peak_flops();
  state.counters["fraction_of_peak"] =
      benchmark::Counter(flops * kStreamSamples / peak, benchmark::Counter::kIsIterationInvariantRate);
  std::sort(blocks.begin(), blocks.end());
  const double fastest = blocks.front(), median = blocks[blocks.size() / 2];
  state.counters["fastest_block_ns"] = fastest * 1e9 / kMaxBlock;
  state.counters["fastest_block_fraction"] = flops * kMaxBlock / fastest / peak;
  state.counters["median_block_ns"] = median * 1e9 / kMaxBlock;
  state.counters["median_block_fraction"] = flops * kMaxBlock / median / peak;
}
BENCHMARK(BM_Lstm24Stream)->Unit(benchmark::kMillisecond);

void BM_ConvNet16Stream(benchmark::State& state) {
  const bool batchnorm = state.range(0) != 0;
  const int c = 16;
  const std::vector<int> dilations{1, 2, 4, 8};
  const std::size_t extra = batchnorm ? 4 * c + 1 : c;
  const std::size_t count = (2 * c + extra) + 3 * (2 * c * c + extra) + c + 1;
  std::vector<float> weights = nam_bench::random_weights(count, 0.3f);
  if (batchnorm)
    for (float& w : weights) w = std::abs(w) + 0.05f;
  nam::convnet::ConvNet model(c, dilations, batchnorm, "Tanh", weights, 48000.0);
  model.prewarm();
  model.Reset(48000.0, kMaxBlock);
  std::vector<float> input = test_signal(), output(kMaxBlock);
  for (auto _ : state) run_stream(model, input, output);
  report_per_sample(state);
  state.SetLabel(batchnorm ? "batchnorm" : "bias");
}
BENCHMARK(BM_ConvNet16Stream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Building the large WaveNet from its weights, the factory's prewarm at 4096
// frames and the controller's Reset to 10240.
std::unique_ptr<nam::wavenet::WaveNet> loadLargeWaveNet(const std::vector<nam::wavenet::LayerArrayParams>& params,
                                                        const std::vector<float>& weights) {
  auto model = std::make_unique<nam::wavenet::WaveNet>(params, 1.0f, false, weights, 48000.0);
  model->prewarm();
  model->Reset(48000.0, kMaxBlock);
  benchmark::DoNotOptimize(model.get());
  return model;
}

void BM_LargeWaveNetLoad(benchmark::State& state) {
  const auto params = nam_bench::large_wavenet_params();
  const std::vector<float> weights = nam_bench::random_weights(nam_bench::wavenet_weight_count(params), 0.15f);
  for (auto _ : state) loadLargeWaveNet(params, weights);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // The process's peak resident set; it measures the load when this
  // benchmark runs alone (--benchmark_filter=Load).
  state.counters["peak_rss_MB"] = static_cast<double>(after.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_LargeWaveNetLoad)->Unit(benchmark::kMillisecond);

// The same load once, as the first thing a process does with the engine:
// its memory is fresh from the system. Run it alone for that figure
// (--benchmark_filter=FirstLoad).
void BM_LargeWaveNetFirstLoad(benchmark::State& state) {
  const auto params = nam_bench::large_wavenet_params();
  const std::vector<float> weights = nam_bench::random_weights(nam_bench::wavenet_weight_count(params), 0.15f);
  for (auto _ : state) {
    auto model = loadLargeWaveNet(params, weights);
    state.PauseTiming();
    model.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LargeWaveNetFirstLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

// The large WaveNet's model file through the steps of a load, each measured
// on its own: 0 reading and parsing the file, 1 that and building the model
// with the factory's prewarm (get_dsp), 2 all that and the controller's
// Reset to 10240 frames (its second prewarm).
void BM_LargeWaveNetFileLoad(benchmark::State& state) {
  const int steps = static_cast<int>(state.range(0));
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "ombrel_bench_large_wavenet.nam";
  std::ofstream(file) << model_documents::large_wavenet().dump();
  for (auto _ : state) {
    nam::dspData data = nam::read_model_file(file);
    if (steps >= 1) {
      std::unique_ptr<nam::DSP> model = nam::get_dsp(data);
      if (steps >= 2) model->Reset(48000.0, kMaxBlock);
      benchmark::DoNotOptimize(model.get());
    }
    benchmark::DoNotOptimize(data.weights.data());
  }
  std::filesystem::remove(file);
  state.SetLabel(steps == 0 ? "read and parse" : steps == 1 ? "+ build and prewarm" : "+ Reset");
}
BENCHMARK(BM_LargeWaveNetFileLoad)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// How far the kernel paths' outputs lie apart: the analysis's stream through
// the large WaveNet, the LSTM 1x24 and the ConvNet (bias) on every path this
// processor runs, each compared with the widest path's output (the counters:
// largest absolute difference, and that divided by the output's peak).
void BM_PathDifferences(benchmark::State& state) {
  std::vector<float> input = test_signal();
  auto stream = [&](auto make) {
    std::vector<std::vector<float>> outputs;
    for (const nam::kernels::Table* table : nam::kernels::supported()) {
      nam::kernels::ScopedPath path(*table);
      auto model = make();
      model->prewarm();
      model->Reset(48000.0, kMaxBlock);
      std::vector<float> all, block(kMaxBlock);
      model->process(input.data(), block.data(), kFirstBlock);
      all.insert(all.end(), block.begin(), block.begin() + kFirstBlock);
      for (int b = 0; b < kBlocks; ++b) {
        model->process(input.data(), block.data(), kMaxBlock);
        all.insert(all.end(), block.begin(), block.end());
      }
      outputs.push_back(std::move(all));
    }
    return outputs;
  };
  auto report = [&](const std::string& name, const std::vector<std::vector<float>>& outputs) {
    const std::vector<float>& widest = outputs.back();
    double peak = 0.0;
    for (float y : widest) peak = std::max(peak, static_cast<double>(std::abs(y)));
    const auto tables = nam::kernels::supported();
    for (std::size_t p = 0; p + 1 < outputs.size(); ++p) {
      double worst = 0.0;
      for (std::size_t i = 0; i < widest.size(); ++i)
        worst = std::max(worst, static_cast<double>(std::abs(outputs[p][i] - widest[i])));
      const std::string key = name + "_" + tables[p]->name + "_vs_" + tables.back()->name;
      state.counters[key + "_abs"] = worst;
      state.counters[key + "_rel"] = worst / peak;
    }
  };
  for (auto _ : state) {
    report("wavenet", stream([] { return nam_bench::make_large_wavenet(false); }));
    report("lstm", stream([] {
             const int hidden = 24;
             const std::size_t count = 4 * hidden * (1 + hidden) + 6 * hidden + hidden + 1;
             return std::make_unique<nam::lstm::LSTM>(1, 1, hidden, nam_bench::random_weights(count, 0.2f), 48000.0);
           }));
    report("convnet", stream([] {
             const int c = 16;
             const std::size_t count = (2 * c + c) + 3 * (2 * c * c + c) + c + 1;
             return std::make_unique<nam::convnet::ConvNet>(c, std::vector<int>{1, 2, 4, 8}, false, "Tanh",
                                                            nam_bench::random_weights(count, 0.3f), 48000.0);
           }));
  }
}
BENCHMARK(BM_PathDifferences)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
