// LSTM: weight counts and refusals, random models against the
// double-precision reference, the gate order and the prewarm length.
#include "nam/get_dsp.h"
#include "nam/lstm.h"
#include "reference_models.h"
#include "support/throws_exactly.h"
#include "tools/model_documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using nam::lstm::LSTM;

// 4H(I+H) gate weights, 4H biases, H initial hidden and H initial cell values
// per cell, then H head weights and the head bias.
std::size_t expected_count(int layers, int input, int hidden) {
  // Starts with the head's share. Widening first keeps the arithmetic out of int. For two layers
  // of hidden size 3 and input 1: 4 for the head, 66 for the first cell and 90 for the second make
  // 160.
  std::size_t total = static_cast<std::size_t>(hidden) + 1;
  for (int l = 0; l < layers; ++l) {
    // The model's input reaches the first cell alone; each later cell reads the hidden state of
    // the one before it.
    const std::size_t i = l == 0 ? input : hidden, h = hidden;
    total += 4 * h * (i + h) + 4 * h + 2 * h;
  }
  return total;
}

// Takes the input by value because process wants a pointer to non-const samples. The model keeps
// its state, so a second call continues the stream.
std::vector<float> run(LSTM& model, std::vector<float> input) {
  std::vector<float> out(input.size());
  model.process(input.data(), out.data(), static_cast<int>(input.size()));
  return out;
}

TEST(LSTMWeights, CountsAndTooShortLists) {
  // The engine's counts against the layout written out above.
  EXPECT_EQ(nam::lstm::LSTMCell::count_weights(1, 1), 14u);  // the cell alone
  // 8 gate weights, 4 biases and 2 initial values make the cell's 14; one head weight and the head
  // bias bring it to 16.
  EXPECT_EQ(LSTM::count_weights(1, 1, 1), 16u);
  for (const auto& [layers, hidden] : {std::pair{2, 3}, std::pair{3, 5}})
    EXPECT_EQ(LSTM::count_weights(layers, 1, hidden), expected_count(layers, 1, hidden)) << layers << "x" << hidden;
  EXPECT_NO_THROW(LSTM(1, 1, 1, std::vector<float>(16, 0.1f), 48000.0));
  // Extra values after the head are ignored.
  const std::vector<float> weights = nam_test::random_values(16, 4);
  std::vector<float> longer = weights;
  longer.insert(longer.end(), {5.0f, 6.0f, 7.0f});
  LSTM exact(1, 1, 1, weights, 48000.0), extra(1, 1, 1, longer, 48000.0);
  const std::vector<float> input = nam_test::random_values(50, 5);
  EXPECT_EQ(run(exact, input), run(extra, input));

  struct Short {
    int layers, input, hidden;
    std::size_t provided;
  };
  // Without cells, hidden size 4 still needs 5 head values, so 4 are too few. The huge layer count
  // and hidden size need totals far beyond int, which must end in this same refusal and not wrap
  // to a small count.
  for (const Short& s : {Short{1, 1, 1, 15}, Short{2, 1, 3, expected_count(2, 1, 3) - 1}, Short{0, 1, 4, 4},
                         Short{1, 1, 1, 0}, Short{2147483647, 1, 1, 100}, Short{1, 1, 1 << 30, 100}})
    EXPECT_THAT([&] { LSTM(s.layers, s.input, s.hidden, std::vector<float>(s.provided, 0.0f), 48000.0); },
                ombrel::test::ThrowsExactly("Weight mismatch: provided " + std::to_string(s.provided) +
                                            " weights, but the LSTM expects more."));
}

TEST(LSTMWeights, RefusesSizesThatCannotRun) {
  EXPECT_THAT([] { LSTM(1, 1, 0, std::vector<float>(100), 48000.0); },
              ombrel::test::ThrowsExactly("LSTM hidden_size must be at least 1 (got 0)"));
  // Hidden size 2 with input size 2 would use 47 values, so 100 are enough and the size alone is
  // the reason for the refusal.
  EXPECT_THAT([] { LSTM(1, 2, 2, std::vector<float>(100), 48000.0); },
              ombrel::test::ThrowsExactly("LSTM input_size must be 1 (got 2)"));
  // Without cells the input size plays no part.
  EXPECT_NO_THROW(LSTM(0, 3, 2, std::vector<float>(3), 48000.0));
}

struct LstmCase {
  const char* name;
  int layers, hidden;
  // Passed on to random_values; the cases use smaller values as the hidden size grows and each
  // gate sums more terms.
  float scale;
  double tolerance;
};

TEST(LSTMWeights, PrewarmCostIsBounded) {
  // Half the rate in samples times the weights: hidden 256 at 48 kHz loads,
  // hidden 300 would cost too much; a huge rate only clamps the sample count.
  EXPECT_NO_THROW(LSTM(1, 1, 256, std::vector<float>(expected_count(1, 1, 256)), 48000.0));
  // Hidden 300 has 363301 weights, times 24000 samples about 8.7e9; the accepted 256 has 264961,
  // about 6.4e9. The limit lies between the two.
  EXPECT_THAT([] { LSTM(1, 1, 300, std::vector<float>(expected_count(1, 1, 300)), 48000.0); },
              ombrel::test::ThrowsExactly("Model would take too long to prewarm; refusing to load it"));
  // Half of 1e15 is cut to 2^20 samples, which with 2569 weights costs about 2.7e9.
  EXPECT_NO_THROW(LSTM(1, 1, 24, std::vector<float>(expected_count(1, 1, 24)), 1e15));
}

TEST(LSTMProcess, MatchesTheReferenceModel) {
  const LstmCase cases[] = {
      {"one unit", 1, 1, 1.0f, 1e-5},     {"three", 1, 3, 0.8f, 1e-5},        {"two layers", 2, 5, 0.6f, 1e-5},
      {"standard 24", 1, 24, 0.3f, 2e-5}, {"three layers", 3, 8, 0.5f, 2e-5},
  };
  // Each draw takes the next seed, so weights and inputs differ between cases yet repeat from run
  // to run.
  unsigned seed = 40;
  for (const LstmCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> weights = nam_test::random_values(expected_count(c.layers, 1, c.hidden), seed++, c.scale);
    LSTM model(c.layers, 1, c.hidden, weights, 48000.0);
    const std::vector<float> input = nam_test::random_values(2000, seed++);
    // Both start from the initial hidden and cell values in the weights: constructing the model
    // directly runs no prewarm, so the first sample is comparable too.
    EXPECT_LE(nam_test::max_abs_difference(run(model, input), nam_test::lstm(c.layers, 1, c.hidden, weights, input)),
              c.tolerance);
  }
}

// A stream gives the same output, bit for bit, however it is cut into calls,
// with one cell and with a stack of them.
TEST(LSTMProcess, BlockBoundariesChangeNothing) {
  unsigned seed = 60;
  for (int layers : {1, 2}) {
    SCOPED_TRACE(layers);
    const std::vector<float> weights = nam_test::random_values(expected_count(layers, 1, 11), seed++, 0.6f);
    const std::vector<float> input = nam_test::random_values(1500, seed++);
    LSTM whole(layers, 1, 11, weights, 48000.0);
    const std::vector<float> expected = run(whole, input);
    for (int block : {1, 7, 500}) {
      // A new model for each block size, since the state left by the previous run would change the
      // output.
      LSTM cut(layers, 1, 11, weights, 48000.0);
      std::vector<float> out(input.size());
      for (std::size_t at = 0; at < input.size(); at += static_cast<std::size_t>(block)) {
        // The last call may be short: 1500 samples in blocks of 7 end with one of 2.
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), input.size() - at));
        cut.process(const_cast<float*>(input.data()) + at, out.data() + at, n);
      }
      EXPECT_EQ(out, expected) << block;
    }
  }
}

TEST(LSTMProcess, NoCellsPassTheInputThrough) {
  // The four values are the head of hidden size 3. They are required even here but have no effect
  // on the output.
  LSTM model(0, 1, 3, {1.0f, 2.0f, 3.0f, 4.0f}, 48000.0);
  const std::vector<float> input{0.5f, -1.0f, 2.0f};
  EXPECT_EQ(run(model, input), input);
}

TEST(LSTMProcess, ZeroWeightsGiveTheHeadBias) {
  std::vector<float> weights(expected_count(1, 1, 4), 0.0f);
  // The head bias is the last value. With everything else zero, the candidate tanh(0) is 0, so
  // cell and hidden state stay 0 and the bias alone remains.
  weights.back() = 0.25f;
  LSTM model(1, 1, 4, weights, 48000.0);
  for (float y : run(model, nam_test::random_values(20, 1))) EXPECT_EQ(y, 0.25f);
  EXPECT_TRUE((model.get_layers()[0].get_cell_state().array() == 0.0f).all());
}

TEST(LSTMProcess, ForgetGateAndCellCandidateAreDistinctBlocks) {
  // Swapping the forget rows (H..2H-1) with the candidate rows (2H..3H-1)
  // must change the output.
  const int h = 3, cols = 1 + h;
  std::vector<float> weights = nam_test::random_values(expected_count(1, 1, h), 77, 0.8f);
  std::vector<float> swapped = weights;
  // In the weight list the gate matrix lies row by row, unlike the kernels' columns. With h = 3
  // and 4 columns, the forget rows are values 12 to 23 and the candidate rows 24 to 35.
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < cols; ++c) std::swap(swapped[(h + r) * cols + c], swapped[(2 * h + r) * cols + c]);
  // The biases follow the matrix at 4 * h * cols = 48, so 51 to 53 change places with 54 to 56.
  for (int r = 0; r < h; ++r) std::swap(swapped[4 * h * cols + h + r], swapped[4 * h * cols + 2 * h + r]);
  LSTM a(1, 1, h, weights, 48000.0), b(1, 1, h, swapped, 48000.0);
  const std::vector<float> input = nam_test::random_values(30, 78);
  const std::vector<float> ya = run(a, input), yb = run(b, input);
  double difference = 0.0;
  for (int i = 0; i < 30; ++i) difference = std::max(difference, static_cast<double>(std::fabs(ya[i] - yb[i])));
  EXPECT_GT(difference, 1e-3);
  // The swapped model must also agree with the reference, which shows that the difference comes
  // from the gate order itself.
  EXPECT_LE(nam_test::max_abs_difference(yb, nam_test::lstm(1, 1, h, swapped, input)), 1e-5);
}

TEST(LSTMModel, PrewarmSamplesFollowTheSampleRate) {
  struct RateCase {
    double rate;
    int samples;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Half the rate, rounded down and held between 1 and 2^20: 5 gives 2, while 1 gives 0 and is
  // raised to 1. Negative rates and NaN give 1, infinity gives the upper limit.
  for (const RateCase& c : {RateCase{48000.0, 24000}, RateCase{44100.0, 22050}, RateCase{-1.0, 1}, RateCase{1.0, 1},
                            RateCase{3.0, 1}, RateCase{5.0, 2}, RateCase{-1e300, 1}, RateCase{1e15, 1 << 20},
                            RateCase{inf, 1 << 20}, RateCase{std::nan(""), 1}, RateCase{4194304.0, 1 << 20}})
    EXPECT_EQ(LSTM(1, 1, 1, std::vector<float>(16), c.rate).PrewarmSamples(), c.samples) << c.rate;
}

TEST(LSTMFactory, LoadsThroughGetDspWithExtraWeights) {
  nam::dspData data;
  data.version = "0.5.0";
  data.architecture = "LSTM";
  data.config = nlohmann::json(model_documents::lstm_config(2, 1, 4));
  data.weights = nam_test::random_values(expected_count(2, 1, 4) + 3, 90, 0.5f);
  data.sample_rate = 8.0;  // prewarm of 4 samples
  std::unique_ptr<nam::DSP> model = nam::get_dsp(data);
  ASSERT_NE(dynamic_cast<LSTM*>(model.get()), nullptr);
  EXPECT_EQ(model->PrewarmSamples(), 4);
  // The factory's prewarm ran one block of 4096 zeros through the model.
  std::vector<float> input = nam_test::random_values(100, 91);
  // The reference has no prewarm, so the zeros are put in front of its input, and its last 100
  // outputs are compared with the model's first 100.
  std::vector<float> primed(4096, 0.0f);
  primed.insert(primed.end(), input.begin(), input.end());
  const std::vector<double> expected = nam_test::lstm(2, 1, 4, data.weights, primed);
  std::vector<float> out(100);
  model->process(input.data(), out.data(), 100);
  EXPECT_LE(nam_test::max_abs_difference(out, std::vector<double>(expected.end() - 100, expected.end())), 2e-5);

  // Cut below what the configuration needs, to see that the factory passes on the constructor's
  // message.
  data.weights.resize(10);
  EXPECT_THAT([&] { nam::get_dsp(data); },
              ombrel::test::ThrowsExactly("Weight mismatch: provided 10 weights, but the LSTM expects more."));
}

}  // namespace
