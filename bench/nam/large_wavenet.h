// The large WaveNet of the benchmarks, with random weights: two layer arrays
// of kernel 3 and dilations 1, 2, ..., 512 twice, 16 channels into a head of
// 8, then 8 channels into a head of 1.
#pragma once

#include "nam/wavenet.h"
#include "tools/model_documents.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace nam_bench {

// The layout, the weights' generator and their count are the model-document
// builder's, so the benchmarks measure the network its large_wavenet() file
// holds.
using model_documents::large_wavenet_params;
using model_documents::wavenet_weight_count;
inline std::vector<float> random_weights(std::size_t count, float scale, unsigned seed = 1) {
  return model_documents::uniform_weights(count, scale, seed);
}

// Multiply-adds per sample: rechannel, per layer the dilated convolution, the
// condition mix and the residual mix, and the head rechannel.
inline double wavenet_macs_per_sample(const std::vector<nam::wavenet::LayerArrayParams>& arrays) {
  double macs = 0.0;
  for (const auto& p : arrays) {
    const double c = p.channels, o = p.gated ? 2.0 * c : c;
    macs += c * p.input_size + p.head_size * c;
    macs += static_cast<double>(p.dilations.size()) * (o * c * p.kernel_size + o * p.condition_size + c * c);
  }
  return macs;
}

inline std::unique_ptr<nam::wavenet::WaveNet> make_large_wavenet(bool gated = false) {
  const auto params = large_wavenet_params(gated);
  return std::make_unique<nam::wavenet::WaveNet>(params, 1.0f, false,
                                                 random_weights(wavenet_weight_count(params), 0.15f), 48000.0);
}

}  // namespace nam_bench
