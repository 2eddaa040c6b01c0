// A model's constant output offset must not change its capture: the run
// takes the model's output for one sample of silence off every output
// sample before the DC remover.
#include "analysis/analysis.h"
#include "support/offset_models.h"
#include "test_models.h"
#include "tools/model_documents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace md = model_documents;
using ombrel::Analysis;
using ombrel::AnalysisIntermediates;
using ombrel::kFirLength;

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

// One model a test, so that the four run side by side: the default capture
// with each offset, and the refined capture with the smallest and the
// largest.
class OutputOffsetOfModel : public ::testing::TestWithParam<int> {};

TEST_P(OutputOffsetOfModel, ConstantOffsetLeavesBothCapturesWithinATenthOfADecibel) {
  const ombrel::test::OffsetTestModel& row = ombrel::test::kOffsetTestModels[GetParam()];
  const ombrel::AnalysisOptions refined{.compensateDc = true, .settle = true};
  struct Run {
    const char* capture;
    ombrel::AnalysisOptions options;
    std::vector<float> offsets;
  };
  const std::vector<float> all(std::begin(ombrel::test::kOutputOffsets), std::end(ombrel::test::kOutputOffsets));
  const Run runs[] = {{"default", {}, all}, {"refined", refined, {all.front(), all.back()}}};
  for (const Run& run : runs) {
    const Capture plain = measure(row.make(), run.options);
    for (const float offset : run.offsets) {
      const Capture biased = measure(std::make_unique<ombrel::test::OffsetModel>(row.make(), offset), run.options);
      EXPECT_NEAR(biased.offset - plain.offset, offset, 1e-6f) << row.name << ", offset " << offset;
      EXPECT_LT(largestDifferenceDb(biased, plain, 48000.0), 0.1)
          << row.name << ", " << run.capture << " capture, offset " << offset;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, OutputOffsetOfModel,
                         ::testing::Range(0, static_cast<int>(std::size(ombrel::test::kOffsetTestModels))),
                         [](const ::testing::TestParamInfo<int>& param) {
                           const std::string name = ombrel::test::kOffsetTestModels[param.param].name;
                           return name.substr(0, name.find(' '));
                         });

// An LSTM with gate biases settles to a state away from zero in silence,
// so its silent output is far from 0. The same LSTM with that output taken
// off its head bias is the unbiased model to compare with.
TEST(OutputOffset, LstmThatSettlesAwayFromZeroIsCapturedAsWithoutItsOffset) {
  constexpr int kHidden = 3;
  std::vector<float> weights = md::uniform_weights(md::lstm_weight_count(1, 1, kHidden), 0.8f, 11);
  const auto lstm = [&weights] {
    return ombrel::test::preparedFromDocument(md::model("LSTM", md::lstm_config(1, 1, kHidden), weights));
  };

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
