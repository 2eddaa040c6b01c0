// The LSTM's prewarm stops once silence leaves its state unchanged; it must
// leave exactly the state the whole prewarm (DSP::prewarm) leaves.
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
      ASSERT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * a.size()), 0) << label << " block " << block;
    }
    std::vector<float> input = nam_test::random_values(300, 71), ya(300), yb(300);
    early.process(input.data(), ya.data(), 300);
    whole.process(input.data(), yb.data(), 300);
    EXPECT_EQ(std::memcmp(ya.data(), yb.data(), sizeof(float) * ya.size()), 0) << label;
  }
}

}  // namespace
