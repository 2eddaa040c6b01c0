// Builders of model documents (the JSON of a .nam file) for the generators
// in tools/, the fuzz seeds and the tests: one place that knows the keys of
// each architecture, their order in a file, and how many weights each
// configuration reads (taken from the engine's own layout counts).
//
// Documents are ordered_json, so that a document dumps with its keys in the
// order a model file lists them: "version", "architecture", "config",
// "metadata", "sample_rate", "weights". Tests that edit documents as
// nlohmann::json convert them with nlohmann::json(document).
//
// Header-only and without state: it is used by programs that link the
// whole library and by tests that link only the engine.
#pragma once

#include "nam/convnet.h"
#include "nam/lstm.h"
#include "nam/model_config.h"
#include "nam/wavenet.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace model_documents {

using Document = nlohmann::ordered_json;

// The format version the project writes.
inline constexpr const char* kVersion = "0.5.4";

// The keys around "config" and "weights". A null metadata or sample_rate
// leaves the key out; sample_rate is a JSON value so that a file can hold
// 48000 or 48000.0 as written.
struct Header {
  Document metadata = nullptr;
  Document sample_rate = nullptr;
  std::string version = kVersion;
};

// A whole model document.
inline Document model(const std::string& architecture, Document config, Document weights, const Header& header = {}) {
  Document m;
  m["version"] = header.version;
  m["architecture"] = architecture;
  m["config"] = std::move(config);
  if (!header.metadata.is_null()) m["metadata"] = header.metadata;
  if (!header.sample_rate.is_null()) m["sample_rate"] = header.sample_rate;
  m["weights"] = std::move(weights);
  return m;
}

// --- "config" of each architecture, keys in the order the loader reads them.

inline Document linear_config(int receptive_field, bool bias) {
  return {{"receptive_field", receptive_field}, {"bias", bias}};
}

// activation: any registered name ("Tanh", "Hardtanh", "Fasttanh", "ReLU",
// "LeakyReLU", "Sigmoid") or, for refusal tests, any other string.
inline Document convnet_config(int channels, const std::vector<int>& dilations, bool batchnorm,
                               const std::string& activation) {
  return {{"channels", channels}, {"batchnorm", batchnorm}, {"dilations", dilations}, {"activation", activation}};
}

inline Document lstm_config(int num_layers, int input_size, int hidden_size) {
  return {{"num_layers", num_layers}, {"input_size", input_size}, {"hidden_size", hidden_size}};
}

inline Document layer_array(const nam::wavenet::LayerArrayParams& p) {
  return {{"input_size", p.input_size},   {"condition_size", p.condition_size},
          {"head_size", p.head_size},     {"channels", p.channels},
          {"kernel_size", p.kernel_size}, {"dilations", p.dilations},
          {"activation", p.activation},   {"gated", p.gated},
          {"head_bias", p.head_bias}};
}

// "head" is written as null; "head_scale" has no effect on the model (the
// last weight is its head scale).
inline Document wavenet_config(const std::vector<nam::wavenet::LayerArrayParams>& arrays, double head_scale) {
  Document layers = Document::array();
  for (const auto& p : arrays) layers.push_back(layer_array(p));
  return {{"layers", std::move(layers)}, {"head", nullptr}, {"head_scale", head_scale}};
}

// --- Weight counts, from the engine's layouts.

inline std::size_t convnet_weight_count(int channels, std::size_t blocks, bool batchnorm) {
  return static_cast<std::size_t>(
      nam::convnet::ConvNet::count_weights(static_cast<std::uint64_t>(channels), blocks, batchnorm));
}

inline std::size_t lstm_weight_count(int num_layers, int input_size, int hidden_size) {
  return static_cast<std::size_t>(
      nam::lstm::LSTM::count_weights(static_cast<std::uint64_t>(num_layers < 0 ? 0 : num_layers),
                                     static_cast<std::uint64_t>(input_size), static_cast<std::uint64_t>(hidden_size)));
}

inline std::size_t wavenet_weight_count(const std::vector<nam::wavenet::LayerArrayParams>& arrays) {
  return static_cast<std::size_t>(nam::wavenet::WaveNet::count_weights(arrays));
}

// Uniform values in [-scale, scale) from std::mt19937 with a fixed seed.
inline std::vector<float> uniform_weights(std::size_t count, float scale, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> w(count);
  for (float& x : w) x = dist(gen);
  return w;
}

// --- Particular models.

// A plain gain: a one-tap Linear model without bias, output = gain * input.
inline Document gain(double gain, const Header& header = {}) {
  return model("Linear", linear_config(1, false), Document::array({gain}), header);
}

// The large WaveNet of the benchmarks: two layer arrays of kernel 3 with
// dilations 1, 2, ..., 512 twice, 16 channels into a head of 8, then 8
// channels into a head of 1 (with its bias); "Tanh" throughout. gated: the
// same layout with gated layers.
inline std::vector<nam::wavenet::LayerArrayParams> large_wavenet_params(bool gated = false) {
  std::vector<int> dilations;
  for (int repeat = 0; repeat < 2; ++repeat)
    for (int d = 1; d <= 512; d *= 2) dilations.push_back(d);
  return {{1, 1, 8, 16, 3, dilations, "Tanh", gated, false}, {16, 1, 1, 8, 3, dilations, "Tanh", gated, true}};
}

// The large WaveNet as a model file at 48 kHz, with uniform weights in
// [-0.15, 0.15) (the benchmarks' weights; the last, the head scale, included).
inline Document large_wavenet(bool gated = false) {
  const auto arrays = large_wavenet_params(gated);
  Header header;
  header.sample_rate = 48000;
  return model("WaveNet", wavenet_config(arrays, 1.0), uniform_weights(wavenet_weight_count(arrays), 0.15f), header);
}

}  // namespace model_documents
