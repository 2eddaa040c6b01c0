// A model's constant output offset must not change its capture: the run
// takes the model's output for one sample of silence off every output
// sample before the DC remover.
#include "analysis/analysis.h"
#include "test_models.h"

#include "nam/get_dsp.h"
#include "tools/model_documents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace md = model_documents;
using ombrel::Analysis;
using ombrel::AnalysisIntermediates;
using ombrel::kFirLength;

// `inner`'s output plus a constant.
class OffsetModel : public nam::DSP {
public:
  OffsetModel(std::unique_ptr<nam::DSP> inner, float offset)
      : nam::DSP(inner->GetModelSampleRate()), _inner(std::move(inner)), _offset(offset) {}
  void process(float* input, float* output, int num_frames) override {
    _inner->process(input, output, num_frames);
    for (int i = 0; i < num_frames; ++i) output[i] += _offset;
  }

private:
  std::unique_ptr<nam::DSP> _inner;
  float _offset;
};

// The identity, except that the very first output sample is `first`.
class FirstSampleModel : public nam::DSP {
public:
  explicit FirstSampleModel(float first) : nam::DSP(48000.0), _first(first) {}
  void process(float* input, float* output, int num_frames) override {
    nam::DSP::process(input, output, num_frames);
    if (!_done && num_frames > 0) output[0] = _first;
    _done = true;
  }

private:
  float _first;
  bool _done = false;
};

std::unique_ptr<nam::DSP> prepared(nam::dspData data) {
  std::unique_ptr<nam::DSP> model = nam::get_dsp(data);
  model->Reset(model->GetModelSampleRate(), ombrel::kMaxAnalysisBlock);
  return model;
}

std::unique_ptr<nam::DSP> fromDocument(const md::Document& document) {
  nam::dspData data;
  data.version = document["version"];
  data.architecture = document["architecture"];
  data.config = document["config"];
  data.weights = document["weights"].get<std::vector<float>>();
  data.sample_rate = 48000.0;
  return prepared(std::move(data));
}

std::unique_ptr<nam::DSP> demoModel() {
  std::unique_ptr<nam::DSP> model = nam::get_dsp(std::filesystem::path(OMBREL_SOURCE_DIR) / "models" / "demo.nam");
  model->Reset(model->GetModelSampleRate(), ombrel::kMaxAnalysisBlock);
  return model;
}

// A small WaveNet: one array of kernel 3 and dilations 1..64, four
// channels, with a head scale that gives it about unity gain for small
// signals, as an amplifier model has.
md::Document smallWaveNet() {
  const std::vector<nam::wavenet::LayerArrayParams> arrays = {
      {1, 1, 1, 4, 3, {1, 2, 4, 8, 16, 32, 64}, "Tanh", false, true}};
  std::vector<float> weights = md::uniform_weights(md::wavenet_weight_count(arrays), 0.3f, 7);
  weights.back() = 4.0f;
  return md::model("WaveNet", md::wavenet_config(arrays, 1.0), weights);
}

struct Capture {
  std::vector<float> g1;
  std::vector<float> g2;
  float offset = 0.0f;
};

Capture measure(std::unique_ptr<nam::DSP> model, const ombrel::AnalysisOptions& options = {}) {
  Analysis analysis;
  AnalysisIntermediates found;
  EXPECT_TRUE(analysis.run(model.get(), options, &found));
  return {std::vector<float>(analysis.firG1().begin(), analysis.firG1().end()),
          std::vector<float>(analysis.firG2().begin(), analysis.firG2().end()), found.outputOffset};
}

// |response| in dB of a result filter (taps in reversed time order) at
// `hz`, by a direct DFT.
double gainDb(const std::vector<float>& fir, double hz, double rate) {
  std::complex<double> sum = 0.0;
  for (int n = 0; n < kFirLength; ++n)
    sum += double(fir[kFirLength - 1 - n]) * std::polar(1.0, -2.0 * M_PI * hz * n / rate);
  return 20.0 * std::log10(std::abs(sum));
}

// The largest difference of the g1 and g2 magnitudes between two captures
// over 30 Hz to 20 kHz, at 48 points a decade.
double largestDifferenceDb(const Capture& a, const Capture& b, double rate) {
  double largest = 0.0;
  for (double hz = 30.0; hz <= 20000.0; hz *= std::pow(10.0, 1.0 / 48.0)) {
    largest = std::max(largest, std::fabs(gainDb(a.g1, hz, rate) - gainDb(b.g1, hz, rate)));
    largest = std::max(largest, std::fabs(gainDb(a.g2, hz, rate) - gainDb(b.g2, hz, rate)));
  }
  return largest;
}

TEST(OutputOffset, ConstantOffsetLeavesBothCapturesWithinATenthOfADecibel) {
  struct Row {
    const char* name;
    std::unique_ptr<nam::DSP> (*make)();
  };
  const Row models[] = {
      {"identity", [] { return std::unique_ptr<nam::DSP>(std::make_unique<ombrel::testing::IdentityModel>()); }},
      {"gain 0.5", [] { return fromDocument(md::gain(0.5)); }},
      {"demo", demoModel},
      {"wavenet", [] { return fromDocument(smallWaveNet()); }},
  };
  const ombrel::AnalysisOptions refined{.compensateDc = true, .settle = true};
  for (const Row& row : models) {
    for (const ombrel::AnalysisOptions& options : {ombrel::AnalysisOptions{}, refined}) {
      const char* capture = options.settle ? "refined" : "default";
      const Capture plain = measure(row.make(), options);
      for (const float offset : {1e-4f, 1e-3f, 1e-2f, 0.1f}) {
        const Capture biased = measure(std::make_unique<OffsetModel>(row.make(), offset), options);
        EXPECT_NEAR(biased.offset - plain.offset, offset, 1e-6f) << row.name << ", offset " << offset;
        EXPECT_LT(largestDifferenceDb(biased, plain, 48000.0), 0.1)
            << row.name << ", " << capture << " capture, offset " << offset;
      }
    }
  }
}

// An LSTM with gate biases settles to a state away from zero in silence,
// so its silent output is far from 0. The same LSTM with that output taken
// off its head bias is the unbiased model to compare with.
TEST(OutputOffset, LstmThatSettlesAwayFromZeroIsCapturedAsWithoutItsOffset) {
  constexpr int kHidden = 3;
  std::vector<float> weights = md::uniform_weights(md::lstm_weight_count(1, 1, kHidden), 0.8f, 11);
  const auto lstm = [&weights] { return fromDocument(md::model("LSTM", md::lstm_config(1, 1, kHidden), weights)); };

  std::unique_ptr<nam::DSP> probe = lstm();
  float silence[2] = {0.0f, 0.0f};
  float settled[2];
  probe->process(silence, settled, 2);
  ASSERT_EQ(settled[0], settled[1]) << "the state settles during the prewarm";
  ASSERT_GT(std::fabs(settled[0]), 0.01f);

  const Capture biased = measure(lstm());
  EXPECT_EQ(biased.offset, settled[0]);
  weights.back() -= settled[0];
  const Capture unbiased = measure(lstm());
  EXPECT_LT(std::fabs(unbiased.offset), 1e-6f);
  EXPECT_LT(largestDifferenceDb(biased, unbiased, 48000.0), 0.1);
}

// A silent output that is not finite, or a zero of either sign, is no
// offset: the filters are those of the same model without it, bit for bit.
TEST(OutputOffset, NonFiniteOrZeroSilentOutputIsNoOffset) {
  const Capture identity = measure(std::make_unique<ombrel::testing::IdentityModel>());
  EXPECT_EQ(identity.offset, 0.0f);
  const float inf = std::numeric_limits<float>::infinity();
  for (const float first : {std::numeric_limits<float>::quiet_NaN(), inf, -inf, -0.0f, 0.0f}) {
    const Capture capture = measure(std::make_unique<FirstSampleModel>(first));
    EXPECT_EQ(capture.offset, 0.0f) << first;
    EXPECT_FALSE(std::signbit(capture.offset)) << first;
    EXPECT_EQ(capture.g1, identity.g1) << first;
    EXPECT_EQ(capture.g2, identity.g2) << first;
  }
}

}  // namespace
