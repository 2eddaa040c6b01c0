// ConvNet: weight counts and their message, refusals, batch-normalisation
// folding, random models against the double-precision reference, block
// independence across history rewinds, and the gain-then-clip model.
#include "nam/convnet.h"
#include "nam/get_dsp.h"
#include "reference_models.h"
#include "support/throws_exactly.h"
#include "tools/model_documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using nam::convnet::ConvNet;

// Both the constructor test and the factory test expect this exact text.
const char* const kMismatch = "Didn't touch all the weights when initializing ConvNet";

// Per block 2 taps for each input-output pair, then C biases or the four
// normalisation groups and epsilon; then C head weights and the head bias.
std::size_t expected_count(int channels, std::size_t blocks, bool batchnorm) {
  const std::size_t c = channels, extra = batchnorm ? 4 * c + 1 : c;
  // The first block has one input channel and so 2 * c taps; later blocks have c inputs and 2 * c
  // * c taps. For 16 channels, 4 blocks and no normalisation: 48 + 3 * 528 + 17 = 1649. blocks
  // must be at least 1, since blocks - 1 is unsigned and would wrap.
  return (2 * c + extra) + (blocks - 1) * (2 * c * c + extra) + c + 1;
}

// Feeds the signal through the model in pieces whose sizes come from blocks, with the last size
// repeated until the input ends: {64, 5, 63} means 64, 5, 63, 63 and so on. blocks must not be
// empty, and its last size must be positive or the loop would never advance.
std::vector<float> run(ConvNet& model, const std::vector<float>& input, const std::vector<int>& blocks) {
  // process takes a pointer to mutable floats, so it gets a copy of the caller's signal.
  std::vector<float> in = input, out(input.size());
  std::size_t pos = 0;
  for (std::size_t b = 0; pos < input.size(); ++b) {
    const int n = static_cast<int>(std::min<std::size_t>(blocks[std::min(b, blocks.size() - 1)], input.size() - pos));
    model.process(in.data() + pos, out.data() + pos, n);
    pos += static_cast<std::size_t>(n);
  }
  return out;
}

const std::vector<int> kDilations{1, 2, 4, 8};

TEST(ConvNetWeights, CountsOfTheSixteenChannelModel) {
  EXPECT_EQ(expected_count(16, 4, false), 1649u);
  EXPECT_EQ(expected_count(16, 4, true), 1845u);
  for (bool bn : {false, true}) {
    SCOPED_TRACE(bn ? "batchnorm" : "bias");
    const std::size_t n = expected_count(16, 4, bn);
    EXPECT_NO_THROW(ConvNet(16, kDilations, bn, "Tanh", std::vector<float>(n, 0.1f), 48000.0));
    // One weight too few, one too many and none at all must each be refused, so neither a short
    // nor a long vector slips through.
    for (std::size_t wrong : {n - 1, n + 1, std::size_t{0}})
      EXPECT_THAT([&] { ConvNet(16, kDilations, bn, "Tanh", std::vector<float>(wrong, 0.1f), 48000.0); },
                  ombrel::test::ThrowsExactly(kMismatch));
  }
}

TEST(ConvNetConfig, RefusesWhatWouldMakeProductsIllShaped) {
  struct Case {
    const char* name;
    int channels;
    std::vector<int> dilations;
    const char* activation;
    const char* message;
  };
  const Case cases[] = {
      {"zero channels", 0, {1}, "Tanh", "ConvNet: channels must be at least 1 (got 0)"},
      {"negative channels", -3, {1}, "Tanh", "ConvNet: channels must be at least 1 (got -3)"},
      {"no dilations", 2, {}, "Tanh", "ConvNet: dilations must not be empty"},
      {"zero dilation", 2, {1, 0}, "Tanh", "ConvNet: dilation must be at least 1 (got 0)"},
      {"unknown activation", 2, {1}, "Relu", "ConvNet: unknown activation \"Relu\""},
      {"huge dilation", 2, {1 << 30}, "Tanh", "Model needs more than 1 GiB of buffers; refusing to load it"},
      {"huge channels", 1 << 16, {1}, "Tanh", "Model needs more than 1 GiB of buffers; refusing to load it"},
      // 16 channels in 32 blocks: 512 block histories of 2^19 samples.
      {"too many blocks", 16, std::vector<int>(32, 1), "Tanh",
       "Model needs more than 1 GiB of buffers; refusing to load it"},
      {"long prewarm", 1, std::vector<int>(20, 1 << 16), "Tanh",
       "Model would take too long to prewarm; refusing to load it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Five weights match none of these shapes, yet the configuration message is expected. The
    // constructor therefore has to check the configuration before it counts the weights.
    EXPECT_THAT([&] { ConvNet(c.channels, c.dilations, false, c.activation, std::vector<float>(5), 48000.0); },
                ombrel::test::ThrowsExactly(c.message));
  }
}

TEST(ConvNetConfig, AcceptsALargeButBoundedModel) {
  // 16 channels in 31 blocks: just under the buffer limit.
  const std::vector<int> dilations(31, 1);
  // Paired with the refused 32-block case, this pins the limit from both sides: 16 * 31 = 496
  // histories of 2^19 floats come to 992 MiB, while 512 of them reach 1 GiB.
  EXPECT_NO_THROW(ConvNet(16, dilations, false, "Tanh", std::vector<float>(expected_count(16, 31, false)), 48000.0));
}

TEST(ConvNetModel, ReceptiveFieldAndPrewarm) {
  ConvNet model(16, kDilations, false, "Tanh", std::vector<float>(1649), 48000.0);
  // Prewarm needs one sample plus the sum of the dilations, 1 + 1 + 2 + 4 + 8 = 16. The getter
  // below reports a different number, so the two cannot stand in for each other.
  EXPECT_EQ(model.PrewarmSamples(), 16);
  EXPECT_EQ(model.get_receptive_field(), 8);
}

TEST(ConvNetModel, FoldsBatchNormalisationIntoScaleAndOffset) {
  // One channel: taps, then mean 1, variance 3, weight 2, bias 0.5, epsilon 1.
  const std::vector<float> weights{0.0f, 1.0f, 1.0f, 3.0f, 2.0f, 0.5f, 1.0f, 1.0f, 0.0f};
  ConvNet model(1, {1}, true, "Hardtanh", weights, 48000.0);
  // Scale is weight / sqrt(variance + epsilon) = 2 / sqrt(3 + 1) = 1, and offset is bias - scale *
  // mean = 0.5 - 1 * 1 = -0.5. The numbers were chosen so that both results are exact in float.
  EXPECT_EQ(model.get_blocks()[0].get_bn_scale()(0), 1.0f);
  EXPECT_EQ(model.get_blocks()[0].get_bn_offset()(0), -0.5f);
}

struct ConvNetCase {
  const char* name;
  int channels;
  std::vector<int> dilations;
  bool batchnorm;
  const char* activation;
  float scale;
  double tolerance;
};

TEST(ConvNetProcess, MatchesTheReferenceModel) {
  const ConvNetCase cases[] = {
      {"one channel", 1, {1}, false, "Tanh", 1.0f, 1e-5},
      {"three channels", 3, {1, 3}, false, "ReLU", 0.7f, 1e-5},
      {"sixteen", 16, {1, 2, 4, 8}, false, "Tanh", 0.3f, 1e-4},
      {"sixteen batchnorm", 16, {1, 2, 4, 8}, true, "Tanh", 0.3f, 1e-4},
      {"odd shapes", 5, {3, 1, 7}, true, "Fasttanh", 0.5f, 1e-4},
      {"leaky", 4, {2, 2}, false, "LeakyReLU", 0.6f, 1e-5},
  };
  // Each case takes two seeds, one for weights and one for input, so no two vectors share a random
  // sequence and a failing case can be repeated.
  unsigned seed = 60;
  for (const ConvNetCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> weights =
        nam_test::random_values(expected_count(c.channels, c.dilations.size(), c.batchnorm), seed++, c.scale);
    if (c.batchnorm) {
      // Variances and epsilons must be positive: make every value positive
      // (the taps and head keep their random signs through the scale).
      for (float& w : weights) w = std::fabs(w) + 0.05f;
    }
    ConvNet model(c.channels, c.dilations, c.batchnorm, c.activation, weights, 48000.0);
    const std::vector<float> input = nam_test::random_values(3000, seed++);
    const std::vector<double> expected =
        nam_test::convnet(c.channels, c.dilations, c.batchnorm, c.activation, weights, input);
    // The 3000 samples run as five blocks of 512 and a last one of 440, while the reference takes
    // the signal whole.
    EXPECT_LE(nam_test::max_abs_difference(run(model, input, {512}), expected), c.tolerance);
  }
}

TEST(ConvNetProcess, OutputDoesNotDependOnHowTheSignalIsCut) {
  // The first block is the longest, so the history never grows afterwards:
  // it holds 32 first blocks (rounded up to a power of two, 4096 samples
  // here; 256 for blocks of one), so that 16384 samples rewind it at least
  // three times whatever the cut.
  const std::vector<float> weights = nam_test::random_values(1649, 70, 0.3f);
  const std::vector<float> input = nam_test::random_values(16384, 71);
  const std::vector<double> expected = nam_test::convnet(16, kDilations, false, "Tanh", weights, input);
  for (const std::vector<int>& blocks : {std::vector<int>{64}, std::vector<int>{64, 1}, std::vector<int>{64, 37},
                                         std::vector<int>{64, 5, 63}, std::vector<int>{1}}) {
    // Each cut needs a new model, because the history left by the previous run would leak into the
    // first outputs.
    ConvNet model(16, kDilations, false, "Tanh", weights, 48000.0);
    const std::vector<float> out = run(model, input, blocks);
    EXPECT_LE(nam_test::max_abs_difference(out, expected), 1e-4) << "second block " << blocks.back();
    ConvNet reference_cut(16, kDilations, false, "Tanh", weights, 48000.0);
    // Stricter than the tolerance above: the output must equal that of steady 64-sample blocks
    // exactly. For the first cut, which is the same, this checks that two equal models give equal
    // results.
    EXPECT_EQ(out, run(reference_cut, input, {64})) << "second block " << blocks.back();
  }
}

TEST(ConvNetProcess, EmptyBlocksChangeNothing) {
  const std::vector<float> weights = nam_test::random_values(expected_count(3, 2, false), 72, 0.5f);
  const std::vector<float> input = nam_test::random_values(64, 73);
  ConvNet plain(3, {1, 2}, false, "Tanh", weights, 48000.0), with_empty(3, {1, 2}, false, "Tanh", weights, 48000.0);
  // b starts at 5 and a at 0, so the vectors can agree only once the last call has filled b.
  std::vector<float> in = input, a(64), b(64, 5.0f);
  plain.process(in.data(), a.data(), 64);
  with_empty.process(in.data(), b.data(), 0);
  with_empty.process(in.data(), b.data(), -1);
  // This call overwrites b completely. The comparison therefore shows that the empty calls left
  // the model's state alone, and says nothing about what they did to the buffer.
  with_empty.process(in.data(), b.data(), 64);
  EXPECT_EQ(a, b);
}

TEST(ConvNetModel, GainThenHardClip) {
  // One channel, dilation 1: taps (0, g) so the output is g times the current
  // sample, no bias, Hardtanh, head weight 1 and bias 0: clip(g x).
  const float g = 4.0f;
  const std::vector<float> weights{0.0f, g, 0.0f, 1.0f, 0.0f};
  ConvNet model(1, {1}, false, "Hardtanh", weights, 48000.0);
  const std::vector<float> input{0.0f, 0.1f, -0.2f, 0.3f, -0.5f, 1.0f, 0.25f};
  const std::vector<float> out = run(model, input, {7});
  // Input 0.1 gives 0.4 and passes, 0.25 lands exactly on 1, and -0.5 gives -2 and is held at -1.
  // Multiplying by 4 is exact in float, so the results can be compared for equality.
  for (std::size_t i = 0; i < input.size(); ++i) EXPECT_EQ(out[i], std::clamp(g * input[i], -1.0f, 1.0f)) << i;
}

TEST(ConvNetFactory, LoadsThroughGetDsp) {
  nam::dspData data;
  data.version = "0.5.1";
  data.architecture = "ConvNet";
  data.config = nlohmann::json(model_documents::convnet_config(3, {1, 2}, false, "Tanh"));
  data.weights = nam_test::random_values(expected_count(3, 2, false), 80, 0.5f);
  data.sample_rate = 44100.0;
  std::unique_ptr<nam::DSP> model = nam::get_dsp(data);
  // The architecture string alone selects the class. An assertion is used because the lines below
  // dereference model.
  ASSERT_NE(dynamic_cast<ConvNet*>(model.get()), nullptr);
  EXPECT_EQ(model->PrewarmSamples(), 4);
  EXPECT_EQ(model->GetModelSampleRate(), 44100.0);
  // The factory's prewarm ran one block of 4096 zeros through the model.
  std::vector<float> input = nam_test::random_values(200, 81);
  // The reference starts from an all-zero history, so it gets the same 4096 zeros ahead of the
  // input to bring it to the state the prewarmed model is in.
  std::vector<float> primed(4096, 0.0f);
  primed.insert(primed.end(), input.begin(), input.end());
  const std::vector<double> expected = nam_test::convnet(3, {1, 2}, false, "Tanh", data.weights, primed);
  std::vector<float> out(200);
  model->process(input.data(), out.data(), 200);
  // The reference returns 4296 values, and its last 200 belong to the real input.
  EXPECT_LE(nam_test::max_abs_difference(out, std::vector<double>(expected.end() - 200, expected.end())), 1e-5);

  data.weights.pop_back();
  EXPECT_THAT([&] { nam::get_dsp(data); }, ombrel::test::ThrowsExactly(kMismatch));
  // The weights are still one short from the step above, so this also shows that the activation
  // name is checked before the weight count.
  data.config["activation"] = "Softsign";
  EXPECT_THAT([&] { nam::get_dsp(data); }, ombrel::test::ThrowsExactly("ConvNet: unknown activation \"Softsign\""));
}

}  // namespace
