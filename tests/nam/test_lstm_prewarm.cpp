// The LSTM's prewarm stops once silence leaves its state unchanged, where it
// must leave exactly the state the whole prewarm (DSP::prewarm) leaves, or
// once silence takes its state round a cycle, where it must leave the same
// state from every point of the cycle.
#include "nam/lstm.h"
#include "reference_models.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using nam::lstm::LSTM;

std::vector<float> states(const LSTM& model) {
  std::vector<float> all;
  for (const auto& cell : model.get_layers()) {
    const auto hidden = cell.get_hidden_state();
    all.insert(all.end(), hidden.data(), hidden.data() + hidden.size());
    all.insert(all.end(), cell.get_cell_state().data(), cell.get_cell_state().data() + cell.get_cell_state().size());
  }
  return all;
}

TEST(LSTMPrewarm, LeavesTheStateOfTheWholePrewarmBitForBit) {
  struct Case {
    int layers;
    int hidden;
    float scale;  // weight scale: small ones settle, large ones may not within the prewarm
    double rate;
  };
  // The third case's silence goes round a cycle of states.
  const Case cases[] = {{1, 24, 0.2f, 48000.0}, {2, 8, 0.5f, 44100.0}, {1, 5, 3.0f, 8000.0}, {1, 3, 0.5f, 8.0}};
  for (const Case& c : cases) {
    const std::size_t count = LSTM::count_weights(c.layers, 1, c.hidden);
    const std::vector<float> weights = nam_test::random_values(count, 70 + c.hidden, c.scale);
    LSTM early(c.layers, 1, c.hidden, weights, c.rate), whole(c.layers, 1, c.hidden, weights, c.rate);
    const std::string label = std::to_string(c.layers) + "x" + std::to_string(c.hidden);
    for (int block : {4096, 10240}) {
      early.SetMaxBufferSize(block);
      whole.SetMaxBufferSize(block);
      early.prewarm();
      whole.nam::DSP::prewarm();
      const std::vector<float> a = states(early), b = states(whole);
      // Where the whole prewarm settled, the same state bit for bit; where
      // its silence goes round a cycle, a state of that cycle.
      float silence = 0.0f, out = 0.0f;
      whole.process(&silence, &out, 1);
      if (states(whole) == b) {
        ASSERT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * a.size()), 0) << label << " block " << block;
      } else {
        int n = 0;
        for (; n < 1 << 16 && states(whole) != a; ++n) whole.process(&silence, &out, 1);
        ASSERT_EQ(states(whole), a) << label << " block " << block << ": not on the whole prewarm's cycle";
      }
    }
    std::vector<float> input = nam_test::random_values(300, 71), ya(300), yb(300);
    early.process(input.data(), ya.data(), 300);
    whole.process(input.data(), yb.data(), 300);
    EXPECT_EQ(std::memcmp(ya.data(), yb.data(), sizeof(float) * ya.size()), 0) << label;
  }
}

// One unit whose silent state goes round a cycle of two: the cell candidate
// is tanh(-20 h), the input and output gates are open (bias 20) and the
// forget gate closed (bias -20), so the hidden state flips between about
// +0.76 and -0.76 at every sample.
TEST(LSTMPrewarm, ACycleOfStatesEndsInTheSameStateFromEitherPoint) {
  // Per gate row (input, forget, candidate, output): input and hidden
  // weights; then the biases, the initial hidden and cell state, the head.
  const std::vector<float> weights{0.0f,  0.0f,   0.0f, 0.0f,  0.0f, -20.0f, 0.0f, 0.0f,
                                   20.0f, -20.0f, 0.0f, 20.0f, 0.5f, 0.0f,   1.0f, 0.0f};
  LSTM settled(1, 1, 1, weights, 64.0), shifted(1, 1, 1, weights, 64.0), whole(1, 1, 1, weights, 64.0);
  settled.prewarm();
  whole.nam::DSP::prewarm();
  // The whole prewarm ends in one of the cycle's two states, and going on
  // by one sample of silence gives the other.
  std::vector<float> ends[2];
  for (std::vector<float>& end : ends) {
    end = states(whole);
    float silence = 0.0f, out = 0.0f;
    whole.process(&silence, &out, 1);
  }
  ASSERT_NE(ends[0], ends[1]);
  ASSERT_EQ(states(whole), ends[0]);
  // A prewarm from the other point of the cycle ends where the first did,
  // and so does a second prewarm of either.
  float silence = 0.0f, out = 0.0f;
  shifted.process(&silence, &out, 1);
  shifted.prewarm();
  const std::vector<float> a = states(settled), b = states(shifted);
  EXPECT_TRUE(a == ends[0] || a == ends[1]);
  EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * a.size()), 0);
  settled.process(&silence, &out, 1);
  settled.prewarm();
  EXPECT_EQ(states(settled), a);
  std::vector<float> input = nam_test::random_values(100, 72), ya(100), yb(100);
  settled.process(input.data(), ya.data(), 100);
  shifted.process(input.data(), yb.data(), 100);
  EXPECT_EQ(ya, yb);
}

}  // namespace
