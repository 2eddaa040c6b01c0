// The shared model-document builders: every document they make is a model
// file the loader accepts, with the configuration and weights it was given.
#include "nam/get_dsp.h"
#include "nam/wavenet.h"
#include "support/temp_dir.h"
#include "tools/model_documents.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace md = model_documents;

// The document goes through a real file, so the loader's reading and parsing are exercised as
// well. The scratch directory is destroyed only after get_dsp has returned, so the file is there
// for the whole load.
std::unique_ptr<nam::DSP> load(const md::Document& document) {
  const ombrel::test::TempDir scratch("ombrel-documents");
  return nam::get_dsp(scratch.write("model.nam", document.dump()));
}

// Taking the input by value gives process a writable buffer while the caller's samples stay
// unchanged. The whole input goes in as a single block.
std::vector<float> run(nam::DSP& model, std::vector<float> input) {
  std::vector<float> output(input.size());
  model.process(input.data(), output.data(), static_cast<int>(input.size()));
  return output;
}

TEST(ModelDocuments, EveryArchitectureLoads) {
  md::Header rated;
  rated.sample_rate = 48000;
  const nam::wavenet::LayerArrayParams array{1, 1, 1, 2, 3, {1, 2}, "Sigmoid", true, true};
  const struct {
    const char* name;
    md::Document document;
  } cases[] = {
      {"linear", md::model("Linear", md::linear_config(4, true), md::uniform_weights(5, 0.5f), rated)},
      {"convnet hardtanh", md::model("ConvNet", md::convnet_config(3, {1, 2, 4}, false, "Hardtanh"),
                                     md::uniform_weights(md::convnet_weight_count(3, 3, false), 0.5f))},
      {"lstm", md::model("LSTM", md::lstm_config(2, 1, 3), md::uniform_weights(md::lstm_weight_count(2, 1, 3), 0.5f))},
      {"wavenet", md::model("WaveNet", md::wavenet_config({array}, 1.0),
                            md::uniform_weights(md::wavenet_weight_count({array}), 0.5f), rated)},
  };
  // Only the linear and wavenet documents carry a header with a rate, so they must report 48000
  // and the other two -1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<nam::DSP> model;
    ASSERT_NO_THROW(model = load(c.document));
    EXPECT_EQ(model->GetModelSampleRate(), c.document.contains("sample_rate") ? 48000.0 : -1.0);
  }
}

TEST(ModelDocuments, GainScalesTheInput) {
  // 0.25 is a power of two, so the products are exact floats and can be compared with ==: -2 times
  // 0.25 is -0.5.
  const std::unique_ptr<nam::DSP> model = load(md::gain(0.25));
  EXPECT_EQ(run(*model, {1.0f, -2.0f, 0.5f}), (std::vector<float>{0.25f, -0.5f, 0.125f}));
}

// The large WaveNet as a file computes what the same network built directly
// from its parameters and weights computes, bit for bit.
TEST(ModelDocuments, LargeWaveNetFileMatchesTheDirectBuild) {
  const md::Document document = md::large_wavenet();
  const auto params = md::large_wavenet_params();
  // The weights are taken back out of the document, so both networks start from the same floats.
  const std::vector<float> weights = document["weights"].get<std::vector<float>>();
  ASSERT_EQ(weights.size(), md::wavenet_weight_count(params));
  const std::unique_ptr<nam::DSP> from_file = load(document);
  nam::wavenet::WaveNet direct(params, 1.0f, false, weights, 48000.0);
  // The direct build is prewarmed here by hand, while the loaded model is compared just as get_dsp
  // returned it.
  direct.prewarm();
  const std::vector<float> input = md::uniform_weights(1000, 0.5f, 7);
  EXPECT_EQ(run(*from_file, input), run(direct, input));
  EXPECT_EQ(from_file->PrewarmSamples(), direct.PrewarmSamples());
}

}  // namespace
