// WaveNet: weight counts and their messages, configuration refusals, random
// models against the double-precision reference, block independence,
// rewinds, prewarm length and the head scale.
#include "nam/architectures.h"
#include "nam/get_dsp.h"
#include "nam/wavenet.h"
#include "reference_models.h"
#include "support/temp_dir.h"
#include "support/throws_exactly.h"
#include "tools/model_documents.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using nam::wavenet::LayerArrayParams;
using nam::wavenet::WaveNet;

// Builds the parameters of one layer array for the tests. Note the argument order: head size comes
// before channels. condition_size is fixed at 1 here, so a test that needs another value sets it
// on the returned struct. The defaults give an ungated Tanh array without head bias.
LayerArrayParams array(int input, int head, int channels, int kernel, std::vector<int> dilations,
                       const char* activation = "Tanh", bool gated = false, bool head_bias = false) {
  LayerArrayParams p;
  p.input_size = input;
  p.condition_size = 1;
  p.head_size = head;
  p.channels = channels;
  p.kernel_size = kernel;
  p.dilations = std::move(dilations);
  p.activation = activation;
  p.gated = gated;
  p.head_bias = head_bias;
  return p;
}

// The count written out from the layout: rechannel, per layer conv taps and
// bias, condition mix, residual mix and bias, head rechannel (and bias),
// then the head scale.
std::size_t expected_count(const std::vector<LayerArrayParams>& arrays) {
  // The 1 is the head scale, counted once however many arrays there are.
  std::size_t total = 1;
  for (const auto& p : arrays) {
    // Gating doubles the outputs of the dilated convolution and of the condition mix, but the
    // residual mix still maps c channels to c, which is why the layer term below uses both o and
    // c.
    const std::size_t c = p.channels, o = p.gated ? 2 * c : c;
    total += c * p.input_size + p.head_size * c + (p.head_bias ? p.head_size : 0);
    // For kSmall a layer takes 8 + 2 + 2 + 4 + 2 = 18 values, so two layers take 36; with 5 for
    // the two rechannels and the head bias and 1 for the head scale that makes 42. Gated, o is 4
    // and a layer takes 16 + 4 + 4 + 4 + 2 = 30, which gives 66.
    total += p.dilations.size() * (o * c * p.kernel_size + o + o * p.condition_size + c * c + c);
  }
  return total;
}

// Builds a model with no head at 48 kHz. The head scale passed here does not matter, because the
// last weight replaces it. The model comes back neither sized nor prewarmed: callers set the
// buffer size themselves and start from the fresh state.
std::unique_ptr<WaveNet> make(const std::vector<LayerArrayParams>& arrays, const std::vector<float>& weights) {
  return std::make_unique<WaveNet>(arrays, 1.0f, false, weights, 48000.0);
}

// Feeds the input through the model in consecutive blocks and returns the joined output. State
// carries over between blocks and also between calls on the same model, so a second run continues
// the stream. The block must be positive, or the loop would not advance.
std::vector<float> run(WaveNet& model, const std::vector<float>& input, int block) {
  std::vector<float> in = input, out(input.size());
  for (std::size_t pos = 0; pos < input.size(); pos += static_cast<std::size_t>(block)) {
    // The last block takes what is left: 700 samples in blocks of 256 go as 256, 256 and 188.
    const int n = static_cast<int>(std::min<std::size_t>(block, input.size() - pos));
    model.process(in.data() + pos, out.data() + pos, n);
  }
  return out;
}

// The two small layouts differ only in gating. Tests that pass a literal 42 or 66 as the number of
// weights rely on these sizes, so changing a layout here means changing those figures too.
const std::vector<LayerArrayParams> kSmall{array(1, 1, 2, 2, {1, 2}, "Tanh", false, true)};
const std::vector<LayerArrayParams> kSmallGated{array(1, 1, 2, 2, {1, 2}, "Tanh", true, true)};

TEST(WaveNetWeights, CountsOfTheSmallModels) {
  EXPECT_EQ(expected_count(kSmall), 42u);
  EXPECT_EQ(expected_count(kSmallGated), 66u);
  // Each layout is tried with the exact count, one value too many and one too few. A surplus
  // reports how many were assigned (42 of 43), while a shortage can only say that more are
  // expected.
  for (const auto* arrays : {&kSmall, &kSmallGated}) {
    const std::size_t n = expected_count(*arrays);
    EXPECT_NO_THROW(make(*arrays, std::vector<float>(n, 0.1f)));
    EXPECT_THAT([&] { make(*arrays, std::vector<float>(n + 1, 0.1f)); },
                ombrel::test::ThrowsExactly("Weight mismatch: assigned " + std::to_string(n) + " weights, but " +
                                            std::to_string(n + 1) + " were provided."));
    EXPECT_THAT([&] { make(*arrays, std::vector<float>(n - 1, 0.1f)); },
                ombrel::test::ThrowsExactly("Weight mismatch: provided " + std::to_string(n - 1) +
                                            " weights, but the model expects more."));
  }
  EXPECT_THAT([&] { make(kSmall, {}); },
              ombrel::test::ThrowsExactly("Weight mismatch: provided 0 weights, but the model expects more."));
}

TEST(WaveNetConfig, HeadAndChannelMismatchUseTheirMessages) {
  // The list has the 42 values kSmall needs, so the head flag is the only thing left to refuse.
  EXPECT_THAT([&] { WaveNet(kSmall, 1.0f, true, std::vector<float>(42, 0.0f), 48000.0); },
              ombrel::test::ThrowsExactly("Head not implemented!"));
  // Second array's channels 8 against the first array's head_size 4.
  const std::vector<LayerArrayParams> mismatch{array(1, 4, 2, 2, {1}), array(2, 1, 8, 2, {1})};
  // Ten weights are far fewer than the 269 this layout takes, yet the channel message is the one
  // expected.
  EXPECT_THAT([&] { make(mismatch, std::vector<float>(10, 0.0f)); },
              ombrel::test::ThrowsExactly("channels of layer 1 (8) doesn't match head_size of preceding layer (4!\n"));
  // The mismatch is met before the weights are counted, and before a fault of
  // the arrays after it.
  const std::vector<LayerArrayParams> later_fault{array(1, 4, 2, 2, {1}), array(2, 1, 8, 2, {1}),
                                                  array(8, 1, 1, 0, {})};
  EXPECT_THAT([&] { make(later_fault, {}); },
              ombrel::test::ThrowsExactly("channels of layer 1 (8) doesn't match head_size of preceding layer (4!\n"));
}

// One refused layout: the name labels a failure in the trace, and the message is the full text the
// constructor must raise.
struct RefusalCase {
  const char* name;
  std::vector<LayerArrayParams> arrays;
  const char* message;
};

TEST(WaveNetConfig, RefusesWhatWouldMakeProductsIllShaped) {
  // The size cases reach their limits in different ways. A dilation of 2^28 with kernel 3 looks
  // back 2^29 columns, which for 16 channels at four bytes a value is 32 GiB. The long prewarm
  // needs little memory but about two million samples. The costly one looks back only 1024 * 512 =
  // 524288 samples, a quarter of that, but each takes 16 * 16 * 1025 products, so length alone
  // cannot be the test. The overflowing sizes must be refused as too large, not wrap round to a
  // small figure.
  const RefusalCase cases[] = {
      {"no arrays", {}, "WaveNet needs at least one layer array"},
      {"no dilations", {array(1, 1, 2, 2, {})}, "WaveNet layer array 0: dilations must not be empty"},
      {"zero channels", {array(1, 1, 0, 2, {1})}, "WaveNet layer array 0: channels must be at least 1 (got 0)"},
      {"zero head", {array(1, 0, 2, 2, {1})}, "WaveNet layer array 0: head_size must be at least 1 (got 0)"},
      {"zero kernel", {array(1, 1, 2, 0, {1})}, "WaveNet layer array 0: kernel_size must be at least 1 (got 0)"},
      {"zero dilation", {array(1, 1, 2, 2, {1, 0})}, "WaveNet layer array 0: dilation must be at least 1 (got 0)"},
      {"negative dilation", {array(1, 1, 2, 2, {-4})}, "WaveNet layer array 0: dilation must be at least 1 (got -4)"},
      {"first input 2", {array(2, 1, 2, 2, {1})}, "WaveNet layer array 0: input_size must be 1 (got 2)"},
      {"unknown activation", {array(1, 1, 2, 2, {1}, "tanh")}, "WaveNet layer array 0: unknown activation \"tanh\""},
      {"second input",
       {array(1, 3, 2, 2, {1}), array(3, 1, 3, 2, {1})},
       "WaveNet layer array 1: input_size (3) must equal the channels of layer array 0 (2)"},
      {"huge dilation", {array(1, 1, 16, 3, {1 << 28})}, "Model needs more than 1 GiB of buffers; refusing to load it"},
      {"huge channels", {array(1, 1, 1 << 20, 3, {1})}, "Model needs more than 1 GiB of buffers; refusing to load it"},
      {"overflowing sizes",
       {array(1, 1, 2147483647, 2147483647, {2147483647})},
       "Model needs more than 1 GiB of buffers; refusing to load it"},
      {"long prewarm", {array(1, 1, 1, 2, {1 << 21})}, "Model would take too long to prewarm; refusing to load it"},
      {"costly prewarm", {array(1, 1, 16, 1025, {512})}, "Model would take too long to prewarm; refusing to load it"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The remainder keeps the huge layouts from allocating a huge weight list in the test itself.
    // Layouts with counts below 100000 still get their exact count, so their refusal cannot come
    // from a weight mismatch.
    EXPECT_THAT([&] { make(c.arrays, std::vector<float>(expected_count(c.arrays) % 100000)); },
                ombrel::test::ThrowsExactly(c.message));
  }
  // The helper always sets condition_size to 1, so this case is built by hand. The weight list is
  // empty, which shows that the parameters are checked before any weight is read.
  LayerArrayParams bad_condition = array(1, 1, 2, 2, {1});
  bad_condition.condition_size = 2;
  EXPECT_THAT([&] { make({bad_condition}, {}); },
              ombrel::test::ThrowsExactly("WaveNet layer array 0: condition_size must be 1 (got 2)"));
}

// One layout to compare with the reference. weight_scale is handed to the random weight generator,
// and tolerance bounds the largest absolute difference from the double-precision output.
struct WaveNetCase {
  const char* name;
  std::vector<LayerArrayParams> arrays;
  float weight_scale;
  double tolerance;
};

std::vector<WaveNetCase> model_cases() {
  // Tolerances grow with width and depth, since single-precision rounding adds up over more
  // products. In the chained layouts each input_size equals the channels of the array before, and
  // each array's channels equal the head_size before it: the activations case runs channels 5, 5,
  // 3, 2 against head sizes 5, 3, 2, 1. A change to one array must keep both links.
  return {
      {"one layer pointwise", {array(1, 1, 1, 1, {1})}, 0.8f, 1e-5},
      {"small", kSmall, 0.6f, 1e-5},
      {"small gated", kSmallGated, 0.6f, 1e-5},
      {"sixteen channels", {array(1, 4, 16, 3, {1, 2, 4, 8}, "Tanh", false, true)}, 0.3f, 2e-4},
      {"gated eight", {array(1, 3, 8, 3, {1, 3, 9}, "Tanh", true, false)}, 0.3f, 1e-4},
      {"two arrays",
       {array(1, 8, 16, 3, {1, 2, 4}, "Tanh"), array(16, 1, 8, 3, {1, 2, 4}, "Tanh", false, true)},
       0.25f,
       2e-4},
      {"activations",
       {array(1, 5, 5, 2, {1, 2}, "Fasttanh"), array(5, 3, 5, 4, {3, 1}, "LeakyReLU"),
        array(5, 2, 3, 2, {2}, "Hardtanh", true, true), array(3, 1, 2, 3, {1}, "ReLU")},
       0.5f,
       1e-4},
  };
}

TEST(WaveNetProcess, MatchesTheReferenceModel) {
  // The seed advances twice per case, so weights and input never share one. Inserting a case
  // changes the random values of the cases after it.
  unsigned seed = 11;
  for (const WaveNetCase& c : model_cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<float> weights = nam_test::random_values(expected_count(c.arrays), seed++, c.weight_scale);
    auto model = make(c.arrays, weights);
    model->SetMaxBufferSize(256);
    const std::vector<float> input = nam_test::random_values(700, seed++, 1.0f);
    const std::vector<double> expected = nam_test::wavenet(c.arrays, weights, input);
    EXPECT_LE(nam_test::max_abs_difference(run(*model, input, 256), expected), c.tolerance);
  }
}

// The comparison is exact, not within a tolerance: cutting the stream differently must not change
// even the rounding. The buffer size stays at 4096 throughout, so the block length is the only
// difference. The lengths include single samples, odd sizes and one just below the maximum.
TEST(WaveNetProcess, OutputDoesNotDependOnHowTheSignalIsCut) {
  const std::vector<LayerArrayParams> arrays{array(1, 8, 16, 3, {1, 2, 4, 8}, "Tanh"),
                                             array(16, 1, 8, 3, {1, 2, 4, 8}, "Tanh", true, true)};
  const std::vector<float> weights = nam_test::random_values(expected_count(arrays), 5, 0.3f);
  const std::vector<float> input = nam_test::random_values(9000, 6);
  auto whole = make(arrays, weights);
  whole->SetMaxBufferSize(4096);
  const std::vector<float> expected = run(*whole, input, 4096);
  for (int block : {1, 7, 100, 129, 4095}) {
    auto model = make(arrays, weights);
    model->SetMaxBufferSize(4096);
    EXPECT_EQ(run(*model, input, block), expected) << "block " << block;
  }
}

// Blocks of 0 and -3 samples, given before the first real block and in mid-stream, must leave the
// model's history where it was; a shifted position would change the samples after it.
TEST(WaveNetProcess, EmptyBlocksChangeNothing) {
  const std::vector<float> weights = nam_test::random_values(66, 12, 0.6f);
  const std::vector<float> input = nam_test::random_values(200, 13);
  auto plain = make(kSmallGated, weights), with_empty = make(kSmallGated, weights);
  plain->SetMaxBufferSize(100);
  with_empty->SetMaxBufferSize(100);
  // The two outputs start with different fill values, so a sample that process fails to write
  // shows up as a difference.
  std::vector<float> in = input, a(200), b(200, 5.0f);
  plain->process(in.data(), a.data(), 100);
  plain->process(in.data() + 100, a.data() + 100, 100);
  with_empty->process(in.data(), b.data(), 0);
  with_empty->process(in.data(), b.data(), 100);
  with_empty->process(in.data() + 100, b.data() + 100, 0);
  with_empty->process(in.data() + 100, b.data() + 100, -3);
  with_empty->process(in.data() + 100, b.data() + 100, 100);
  EXPECT_EQ(a, b);
}

TEST(WaveNetProcess, StaysCorrectAcrossRewinds) {
  // 150000 samples in blocks of 4096 and 3000 pass the 65536-column room of
  // the layer buffers twice; a block of 100000 is split inside process.
  const std::vector<LayerArrayParams> arrays{array(1, 2, 3, 3, {1, 5, 30}, "Tanh", false, true),
                                             array(3, 1, 2, 2, {7}, "Tanh", true, true)};
  const std::vector<float> weights = nam_test::random_values(expected_count(arrays), 21, 0.5f);
  const std::vector<float> input = nam_test::random_values(150000, 22);
  const std::vector<double> expected = nam_test::wavenet(arrays, weights, input);
  // The 3000-sample blocks do not divide the room evenly, unlike 4096, of which exactly 16 fit.
  // The reference works in double precision, so the match here is within a tolerance.
  for (int block : {4096, 3000, 100000}) {
    auto model = make(arrays, weights);
    model->SetMaxBufferSize(block);
    EXPECT_LE(nam_test::max_abs_difference(run(*model, input, block), expected), 1e-4) << "block " << block;
  }
}

TEST(WaveNetProcess, ABlockEndingAtTheLastColumnDoesNotRewind) {
  auto model = make(kSmall, nam_test::random_values(42, 2));
  constexpr int kRoom = static_cast<int>(nam::wavenet::kLayerBufferColumns);
  model->SetMaxBufferSize(kRoom);
  const auto& arr = model->get_layer_arrays()[0];
  const std::int64_t start = arr.get_buffer_start();
  EXPECT_EQ(start, 3);  // receptive field 1 + 1 + 2 = 4
  std::vector<float> in(kRoom, 0.1f), out(kRoom);
  model->process(in.data(), out.data(), kRoom);
  // The start went from 3 to 65539, so the whole room was used without going back.
  EXPECT_EQ(arr.get_buffer_start(), start + kRoom);
  model->process(in.data(), out.data(), 1);
  // Now no column is left, so even one sample forces a rewind to 3 before it is written, and the
  // start ends at 4.
  EXPECT_EQ(arr.get_buffer_start(), start + 1);
}

TEST(WaveNetModel, PrewarmSamplesAndGatedShapes) {
  const std::vector<LayerArrayParams> two{array(1, 4, 4, 3, {1, 2, 4}), array(4, 1, 4, 3, {1, 2, 4})};
  // Each layer adds (kernel - 1) * dilation to a base of 1: 1 + 2 * 7 + 2 * 7 = 29. With kernel 1
  // nothing is added. Zero weights will do, as only the shapes count.
  EXPECT_EQ(make(two, std::vector<float>(expected_count(two)))->PrewarmSamples(), 29);
  const std::vector<LayerArrayParams> point{array(1, 1, 1, 1, {1})};
  EXPECT_EQ(make(point, std::vector<float>(expected_count(point)))->PrewarmSamples(), 1);

  const std::vector<LayerArrayParams> gated{array(1, 1, 8, 3, {1}, "Tanh", true)};
  auto model = make(gated, std::vector<float>(expected_count(gated)));
  model->SetMaxBufferSize(64);
  const nam::wavenet::Layer& layer = model->get_layer_arrays()[0].get_layers()[0];
  // The convolution yields two values per channel for the gate, while the layer's own width stays
  // at 8.
  EXPECT_EQ(layer.get_conv_out_channels(), 16);
  EXPECT_EQ(layer.get_channels(), 8);
}

TEST(WaveNetModel, TheLastWeightIsTheHeadScale) {
  std::vector<float> weights = nam_test::random_values(42, 9);
  const std::vector<float> input = nam_test::random_values(300, 10);
  weights.back() = 1.0f;
  // Both models are given 7.0 as head scale and differ only in the last weight, so a constructor
  // that kept its argument would make their outputs equal.
  WaveNet unit(kSmall, 7.0f, false, weights, 48000.0);
  weights.back() = 0.5f;
  WaveNet half(kSmall, 7.0f, false, weights, 48000.0);
  EXPECT_EQ(half.get_head_scale(), 0.5f);
  unit.SetMaxBufferSize(300);
  half.SetMaxBufferSize(300);
  std::vector<float> in = input, a(300), b(300);
  unit.process(in.data(), a.data(), 300);
  half.process(in.data(), b.data(), 300);
  // Halving a float only lowers its exponent, so for ordinary values exact equality can be asked
  // for.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(b[i], 0.5f * a[i]) << i;
}

TEST(WaveNetFactory, LoadsThroughGetDsp) {
  const std::vector<LayerArrayParams> arrays{array(1, 2, 3, 3, {1, 2}), array(3, 1, 2, 2, {1}, "Tanh", true, true)};
  const std::vector<float> weights = nam_test::random_values(expected_count(arrays), 31, 0.5f);
  nam::dspData data;
  data.version = "0.5.4";
  data.architecture = "WaveNet";
  // The config's head scale of 0.02 differs from the last weight. The reference takes its scale
  // from the weights, so using the config value would fail the comparison below.
  data.config = nlohmann::json(model_documents::wavenet_config(arrays, 0.02));
  data.weights = weights;
  data.sample_rate = 48000.0;
  std::unique_ptr<nam::DSP> model = nam::get_dsp(data);
  ASSERT_NE(dynamic_cast<WaveNet*>(model.get()), nullptr);
  EXPECT_EQ(model->GetMaxBufferSize(), 4096);
  // Kernel 3 with dilations 1 and 2 adds 6 and kernel 2 with dilation 1 adds 1, giving 8.
  EXPECT_EQ(model->PrewarmSamples(), 1 + 2 * (1 + 2) + 1);

  // After the factory's prewarm on silence the model responds as a fresh one
  // does to silence followed by the signal.
  std::vector<float> input = nam_test::random_values(500, 32);
  // An output depends on 8 input samples at most, so 4096 zeros settle the reference fully and the
  // exact length of the prewarm does not matter.
  std::vector<float> primed(4096, 0.0f);
  primed.insert(primed.end(), input.begin(), input.end());
  const std::vector<double> expected = nam_test::wavenet(arrays, weights, primed);
  std::vector<float> out(500);
  model->process(input.data(), out.data(), 500);
  EXPECT_LE(nam_test::max_abs_difference(out, std::vector<double>(expected.end() - 500, expected.end())), 1e-5);

  // Only the copy in data grows; weights keeps its size and so still gives the assigned count in
  // the message.
  data.weights.push_back(0.0f);
  EXPECT_THAT([&] { nam::get_dsp(data); },
              ombrel::test::ThrowsExactly("Weight mismatch: assigned " + std::to_string(weights.size()) +
                                          " weights, but " + std::to_string(weights.size() + 1) + " were provided."));
}

TEST(WaveNetFactory, LoadsAModelFileFromDisk) {
  // A whole model file, with a gated array and a second array, read by the
  // model-file reader; "head_scale" in the config has no effect.
  const std::vector<LayerArrayParams> arrays{array(1, 2, 2, 2, {1, 2}, "Fasttanh", true, false),
                                             array(2, 1, 2, 3, {1}, "Tanh", false, true)};
  std::vector<float> weights = nam_test::random_values(expected_count(arrays), 41, 0.5f);
  model_documents::Header header;
  header.version = "0.5.2";
  header.sample_rate = 48000;
  model_documents::Document doc =
      model_documents::model("WaveNet", model_documents::wavenet_config(arrays, 123.0), weights, header);
  doc["config"].erase("head");  // absent, which reads as null
  const ombrel::test::TempDir scratch("ombrel-wavenet");
  std::unique_ptr<nam::DSP> model = nam::get_dsp(scratch.write("model.nam", doc.dump()));
  auto* wavenet = dynamic_cast<WaveNet*>(model.get());
  ASSERT_NE(wavenet, nullptr);
  // The config says 123.0, so this equality shows that the value came from the end of the weight
  // list.
  EXPECT_EQ(wavenet->get_head_scale(), weights.back());
  EXPECT_EQ(model->GetModelSampleRate(), 48000.0);
}

}  // namespace

// Silence after the model has settled on it is not computed (the prewarm's
// silence): the outputs and the state it leaves must be bit for bit those
// of computing it. Blocks of -0.0 are computed (only +0.0 counts as
// silence) and give the same values, so they are the reference; a rewind
// falls inside the silence, and a signal follows it.
TEST(WaveNetProcess, SettledSilenceGivesTheSameBitsAsComputingIt) {
  // This layout looks back over 1 + 2 * 7 + 9 = 24 samples, so the first silent block of 100 is
  // enough to settle it.
  const std::vector<LayerArrayParams> two{array(1, 3, 4, 3, {1, 2, 4}, "Tanh", true, true),
                                          array(4, 1, 3, 2, {1, 8}, "Tanh", false, true)};
  const std::vector<float> weights = nam_test::random_values(expected_count(two), 8, 0.5f);
  const std::vector<float> signal = nam_test::random_values(3000, 9);
  std::vector<std::vector<float>> outputs;
  for (float zero : {0.0f, -0.0f}) {
    auto model = make(two, weights);
    model->SetMaxBufferSize(20000);
    std::vector<float> input(20000, zero), out;
    // The silence adds up to 80107 samples, more than the 65536 columns of room, which brings the
    // rewind. The block of 7 is shorter than the 24 samples the model looks back over.
    for (int block : {100, 20000, 20000, 20000, 7, 20000}) {
      std::vector<float> y = run(*model, std::vector<float>(input.begin(), input.begin() + block), block);
      out.insert(out.end(), y.begin(), y.end());
    }
    // The signal reads the history the silence left behind, so a wrong state shows here even if
    // every silent output was right.
    const std::vector<float> y = run(*model, signal, 1000);
    out.insert(out.end(), y.begin(), y.end());
    outputs.push_back(out);
  }
  ASSERT_EQ(outputs[0].size(), outputs[1].size());
  // ASSERT stops at the first differing sample, which avoids thousands of failures from one early
  // error.
  for (std::size_t i = 0; i < outputs[0].size(); ++i) ASSERT_EQ(outputs[0][i], outputs[1][i]) << "sample " << i;
}

// The prewarm computes the response to silence from one column; it must
// leave the state the whole prewarm's silence leaves (DSP::prewarm), bit for
// bit, whatever the model ran before, so that the stream after it is the
// same; a second prewarm changes nothing.
TEST(WaveNetModel, PrewarmLeavesTheStateOfTheWholeSilenceBitForBit) {
  // The layouts cover look-backs of 125, 9 and 130 samples, a kernel of 1 that needs no history,
  // and several activations.
  const std::vector<std::vector<LayerArrayParams>> layouts{
      {array(1, 8, 16, 3, {1, 2, 4, 8, 16}, "Tanh"), array(16, 1, 8, 3, {1, 2, 4, 8, 16}, "Tanh", false, true)},
      {array(1, 2, 3, 2, {1, 7}, "ReLU", true, true), array(3, 1, 2, 1, {1, 3}, "Hardtanh")},
      {array(1, 1, 5, 4, {3, 40}, "Sigmoid", false, true)},
  };
  unsigned seed = 80;
  for (const auto& arrays : layouts)
    for (const bool after_audio : {false, true}) {
      const std::vector<float> weights = nam_test::random_values(expected_count(arrays), seed++, 0.4f);
      const std::vector<float> before = nam_test::random_values(1000, seed++);
      const std::vector<float> input = nam_test::random_values(3000, seed++);
      auto settled = make(arrays, weights), whole = make(arrays, weights);
      // Both models hear the same audio first, so any later difference must come from the prewarm.
      for (auto* model : {settled.get(), whole.get()}) {
        model->SetMaxBufferSize(512);
        if (after_audio) run(*model, before, 512);
      }
      settled->prewarm();
      settled->prewarm();
      // The qualified name calls the base class version directly instead of WaveNet's own prewarm.
      whole->nam::DSP::prewarm();
      const std::vector<float> a = run(*settled, input, 512), b = run(*whole, input, 512);
      // memcmp compares bit patterns, so it also tells -0.0 from +0.0, which == would treat as
      // equal.
      ASSERT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * a.size()), 0)
          << arrays.size() << " arrays, after audio " << after_audio;
    }
}
