// The weight cursor: reads stop at the end of the list, every reader reads
// exactly the count its layout gives, and a reader handed too few values
// raises instead of reading past them.
#include "nam/conv1d.h"
#include "nam/conv1x1.h"
#include "nam/convnet.h"
#include "nam/lstm.h"
#include "nam/wavenet.h"
#include "nam/weight_cursor.h"
#include "support/throws_exactly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using ombrel::test::ThrowsExactly;

TEST(WeightCursor, ReadsInOrderAndRaisesAtTheEnd) {
  const std::vector<float> w{1.0f, 2.0f, 3.0f};
  nam::WeightCursor it(w);
  EXPECT_EQ(it.next(), 1.0f);
  EXPECT_EQ(it.next(), 2.0f);
  EXPECT_EQ(it.next(), 3.0f);
  EXPECT_EQ(it.position(), 3u);
  EXPECT_EQ(it.remaining(), 0u);
  EXPECT_NO_THROW(it.expect_end());
  EXPECT_THAT([&] { it.next(); },
              ThrowsExactly("Weight reader overrun: 1 values requested at position 3, but only 0 remain"));
  const std::vector<float> none;
  nam::WeightCursor empty(none);
  EXPECT_THAT([&] { empty.next(); },
              ThrowsExactly("Weight reader overrun: 1 values requested at position 0, but only 0 remain"));
}

TEST(WeightCursor, ReadExactlyBoundsTheReaderToItsCount) {
  const std::vector<float> w{1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  nam::WeightCursor it(w);
  it.next();
  // A share larger than what is left is refused before the reader runs.
  bool ran = false;
  EXPECT_THAT([&] { it.read_exactly(5, [&](nam::WeightCursor&) { ran = true; }); },
              ThrowsExactly("Weight reader overrun: 5 values requested at position 1, but only 4 remain"));
  EXPECT_FALSE(ran);
  EXPECT_EQ(it.position(), 1u);
  // A reader that reads more than its share stops at the share's end, even
  // though the list goes on.
  EXPECT_THAT([&] { it.read_exactly(2, [](nam::WeightCursor& part) { part.next(), part.next(), part.next(); }); },
              ThrowsExactly("Weight reader overrun: 1 values requested at position 3, but only 0 remain"));
  // One that reads fewer raises as well.
  nam::WeightCursor again(w);
  EXPECT_THAT([&] { again.read_exactly(3, [](nam::WeightCursor& part) { part.next(); }); },
              ThrowsExactly("Weight reader left 2 of its values unread (position 1)"));
  // A share read in full moves the outer cursor past it.
  nam::WeightCursor whole(w);
  float sum = 0.0f;
  whole.read_exactly(4, [&](nam::WeightCursor& part) {
    for (int i = 0; i < 4; ++i) sum += part.next();
  });
  EXPECT_EQ(sum, 10.0f);
  EXPECT_EQ(whole.position(), 4u);
  EXPECT_EQ(whole.next(), 5.0f);
}

// Each reader, handed one value fewer than its count, raises and reads
// nothing beyond the list; handed exactly its count, it uses all of it.
TEST(WeightCursor, EveryReaderRaisesOnTooFewValues) {
  struct Case {
    const char* name;
    std::uint64_t count;
    std::function<void(nam::WeightCursor&)> read;
  };
  const std::vector<Case> cases = {
      {"Conv1D with bias", nam::Conv1D::count_weights(3, 2, 3, true),
       [](nam::WeightCursor& w) {
         nam::Conv1D conv;
         conv.set_size(3, 2, 3, true, 2);
         conv.set_weights_(w);
       }},
      {"Conv1x1 with bias", nam::Conv1x1::count_weights(4, 3, true),
       [](nam::WeightCursor& w) { nam::Conv1x1(4, 3, true).set_weights_(w); }},
      {"ConvNet block, batch norm", nam::convnet::ConvNetBlock::count_weights(2, 3, true),
       [](nam::WeightCursor& w) { nam::convnet::ConvNetBlock().set_weights_(2, 3, 1, true, "Tanh", w); }},
      {"ConvNet block, bias", nam::convnet::ConvNetBlock::count_weights(1, 3, false),
       [](nam::WeightCursor& w) { nam::convnet::ConvNetBlock().set_weights_(1, 3, 2, false, "ReLU", w); }},
      {"LSTM cell", nam::lstm::LSTMCell::count_weights(1, 3),
       [](nam::WeightCursor& w) { nam::lstm::LSTMCell(1, 3, w); }},
      {"WaveNet gated layer", nam::wavenet::Layer::count_weights(1, 2, 3, true),
       [](nam::WeightCursor& w) { nam::wavenet::Layer(1, 2, 3, 1, "Tanh", true).set_weights_(w); }},
      {"WaveNet layer array", nam::wavenet::LayerArray::count_weights({1, 1, 2, 3, 2, {1, 2}, "Tanh", false, true}),
       [](nam::WeightCursor& w) {
         nam::wavenet::LayerArray(1, 1, 2, 3, 2, {1, 2}, "Tanh", false, true).set_weights_(w);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.count, 0u);
    const std::vector<float> exact(c.count, 0.5f);
    nam::WeightCursor full(exact);
    EXPECT_NO_THROW(c.read(full));
    EXPECT_EQ(full.remaining(), 0u);
    const std::vector<float> short_list(c.count - 1, 0.5f);
    nam::WeightCursor it(short_list);
    EXPECT_THAT([&] { c.read(it); }, testing::Throws<std::runtime_error>(testing::Property(
                                         &std::runtime_error::what, testing::StartsWith("Weight reader overrun: "))));
  }
}

// The models' static counts are built from the readers' counts; these are
// the figures the model format gives.
TEST(WeightCursor, ModelCountsMatchTheFormat) {
  EXPECT_EQ(nam::convnet::ConvNet::count_weights(16, 4, false), 1649u);
  EXPECT_EQ(nam::convnet::ConvNet::count_weights(16, 4, true), 1845u);
  EXPECT_EQ(nam::lstm::LSTM::count_weights(1, 1, 1), 16u);
  EXPECT_EQ(nam::lstm::LSTM::count_weights(0, 1, 4), 5u);
  const nam::wavenet::LayerArrayParams plain{1, 1, 1, 2, 2, {1, 2}, "Tanh", false, true};
  nam::wavenet::LayerArrayParams gated = plain;
  gated.gated = true;
  EXPECT_EQ(nam::wavenet::WaveNet::count_weights({plain}), 42u);
  EXPECT_EQ(nam::wavenet::WaveNet::count_weights({gated}), 66u);
  // Sizes whose products overflow saturate instead of wrapping round.
  EXPECT_EQ(nam::lstm::LSTM::count_weights(1, 1, std::uint64_t{1} << 40), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
