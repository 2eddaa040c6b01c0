// Models with a known constant output offset, for the tests that check that
// an offset changes neither a capture nor its evaluation.
#pragma once

#include "analysis/work_areas.h"
#include "nam/dsp.h"
#include "nam/get_dsp.h"
#include "tools/model_documents.h"

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

namespace ombrel::test {

// `inner`'s output plus a constant; preparing it prepares `inner`.
class OffsetModel : public nam::DSP {
public:
  OffsetModel(std::unique_ptr<nam::DSP> inner, float offset)
      : nam::DSP(inner->GetModelSampleRate()), _inner(std::move(inner)), _offset(offset) {}
  void process(float* input, float* output, int num_frames) override {
    _inner->process(input, output, num_frames);
    for (int i = 0; i < num_frames; ++i) output[i] += _offset;
  }
  void Reset(double sample_rate, int max_buffer_size) override {
    _inner->Reset(sample_rate, max_buffer_size);
    nam::DSP::Reset(sample_rate, max_buffer_size);
  }

private:
  std::unique_ptr<nam::DSP> _inner;
  float _offset;
};

// The model of a document at 48 kHz, prepared for the analysis's blocks.
inline std::unique_ptr<nam::DSP> preparedFromDocument(const model_documents::Document& document) {
  nam::dspData data;
  data.version = document["version"];
  data.architecture = document["architecture"];
  data.config = document["config"];
  data.weights = document["weights"].get<std::vector<float>>();
  data.sample_rate = 48000.0;
  std::unique_ptr<nam::DSP> model = nam::get_dsp(data);
  model->Reset(48000.0, kMaxAnalysisBlock);
  return model;
}

// The demo model, prepared for the analysis's blocks.
inline std::unique_ptr<nam::DSP> preparedDemoModel() {
  std::unique_ptr<nam::DSP> model = nam::get_dsp(std::filesystem::path(OMBREL_SOURCE_DIR) / "models" / "demo.nam");
  model->Reset(model->GetModelSampleRate(), kMaxAnalysisBlock);
  return model;
}

// A small WaveNet: one array of kernel 3 and dilations 1..64, four
// channels, with a head scale that gives it about -10 dB of small-signal
// gain, near what an amplifier model has. Its own silent output is -0.36.
inline model_documents::Document smallWaveNet() {
  namespace md = model_documents;
  const std::vector<nam::wavenet::LayerArrayParams> arrays = {
      {1, 1, 1, 4, 3, {1, 2, 4, 8, 16, 32, 64}, "Tanh", false, true}};
  std::vector<float> weights = md::uniform_weights(md::wavenet_weight_count(arrays), 0.3f, 7);
  weights.back() = 4.0f;
  return md::model("WaveNet", md::wavenet_config(arrays, 1.0), weights);
}

// The models the offset tests add offsets to: the identity, a gain, the
// demo model and a WaveNet, each freshly prepared.
struct OffsetTestModel {
  const char* name;
  std::unique_ptr<nam::DSP> (*make)();
};
inline const OffsetTestModel kOffsetTestModels[] = {
    {"identity",
     [] {
       auto model = std::make_unique<nam::DSP>(48000.0);
       model->Reset(48000.0, kMaxAnalysisBlock);
       return model;
     }},
    {"gain 0.5", [] { return preparedFromDocument(model_documents::gain(0.5)); }},
    {"demo", preparedDemoModel},
    {"wavenet", [] { return preparedFromDocument(smallWaveNet()); }},
};

// The output offsets they are tried with.
inline constexpr float kOutputOffsets[] = {1e-4f, 1e-3f, 1e-2f, 0.1f};

}  // namespace ombrel::test
