// The fit's costs: one evaluation of the objective alone (the stand-in's
// forward pass over the fit material at every level) and with its gradient,
// the transform they are built of, and the whole fit of the demo model from
// its refined analysis (model runs, the measurement excluded). One thread.
#include "analysis/analysis.h"
#include "capture/fit.h"
#include "nam/get_dsp.h"
#include "spectral/fft.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

constexpr double kRate = 48000.0;

struct Demo {
  std::unique_ptr<nam::DSP> model;
  std::vector<float> g1, g2;
};

Demo demo() {
  Demo d;
  d.model = nam::get_dsp(std::filesystem::path(OMBREL_SOURCE_DIR "/models/demo.nam"));
  d.model->Reset(kRate, ombrel::kMaxAnalysisBlock);
  ombrel::Analysis analysis;
  ombrel::AnalysisOptions options;
  options.compensateDc = options.settle = true;
  analysis.run(d.model.get(), options);
  d.model->Reset(kRate, ombrel::kMaxAnalysisBlock);
  d.g1.assign(analysis.firG1().rbegin(), analysis.firG1().rend());
  d.g2.assign(analysis.firG2().rbegin(), analysis.firG2().rend());
  return d;
}

// The demo model's signals at every fit level, as the fit builds them
// (offset removal aside: the demo model has none).
ombrel::capture::FitObjective demoObjective(const Demo& d, std::size_t& samples) {
  const ombrel::capture::FitMaterial material = ombrel::capture::builtInFitMaterial(kRate);
  std::vector<ombrel::capture::FitSignal> signals;
  samples = 0;
  for (double level : material.fitLevelsDb) {
    ombrel::capture::FitSignal s;
    const float gain = static_cast<float>(std::pow(10.0, level / 20.0));
    for (float v : material.fit.front()) s.input.push_back(gain * v);
    s.target.resize(s.input.size());
    d.model->Reset(kRate, ombrel::kMaxAnalysisBlock);
    for (std::size_t done = 0; done < s.input.size(); done += ombrel::kMaxAnalysisBlock) {
      const auto n = std::min<std::size_t>(ombrel::kMaxAnalysisBlock, s.input.size() - done);
      d.model->process(s.input.data() + done, s.target.data() + done, static_cast<int>(n));
    }
    samples += s.input.size();
    signals.push_back(std::move(s));
  }
  return ombrel::capture::FitObjective(std::move(signals), d.g1, d.g2, 1e-7);
}

void perSample(benchmark::State& state, std::size_t samples) {
  state.counters["ns_per_sample"] = benchmark::Counter(
      static_cast<double>(samples) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_FitObjective(benchmark::State& state) {
  const bool gradient = state.range(0) != 0;
  const Demo d = demo();
  std::size_t samples = 0;
  ombrel::capture::FitObjective objective = demoObjective(d, samples);
  std::vector<double> grad1(d.g1.size()), grad2(d.g2.size());
  for (auto _ : state) {
    const double value = gradient ? objective.evaluate(d.g1, d.g2, grad1, grad2) : objective.evaluate(d.g1, d.g2);
    benchmark::DoNotOptimize(value);
  }
  perSample(state, samples);
  state.SetLabel(gradient ? "value and gradient" : "value (forward pass)");
}
BENCHMARK(BM_FitObjective)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The transform the objective runs six of per block of 7168 samples of two
// signals.
void BM_FitTransform(benchmark::State& state) {
  constexpr int kPoints = 8192;
  std::vector<float> twiddles(static_cast<std::size_t>(ombrel::twiddleFloatCount(kPoints)));
  ombrel::buildTwiddleTable(kPoints, twiddles.data());
  std::vector<float> x(2 * kPoints, 0.25f), y(2 * kPoints);
  for (auto _ : state) {
    ombrel::DSPF_sp_fftSPxSP_natural(kPoints, x.data(), twiddles.data(), y.data(), ombrel::fftNMin(kPoints), kPoints);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_FitTransform)->Unit(benchmark::kMicrosecond);

void BM_FitDemoModel(benchmark::State& state) {
  ombrel::capture::PreparedModel model = ombrel::capture::loadModel(OMBREL_SOURCE_DIR "/models/demo.nam");
  ombrel::AnalysisOptions options;
  options.compensateDc = options.settle = true;
  const ombrel::capture::Capture start = ombrel::capture::measure(model, options);
  const ombrel::capture::FitMaterial material = ombrel::capture::builtInFitMaterial(kRate);
  ombrel::capture::FitReport report;
  for (auto _ : state) {
    const ombrel::capture::FitResult fitted =
        ombrel::capture::fit(model, start, material, ombrel::capture::FitOptions{});
    report = fitted.report;
    benchmark::DoNotOptimize(fitted.capture.g1.data());
  }
  state.counters["evaluations"] = report.evaluations;
  state.counters["used"] = report.used ? 1 : 0;
}
BENCHMARK(BM_FitDemoModel)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
