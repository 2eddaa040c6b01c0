// The large WaveNet of the benchmarks, with random weights: two layer arrays
// of kernel 3 and dilations 1, 2, ..., 512 twice, 16 channels into a head of
// 8, then 8 channels into a head of 1.
#pragma once

#include "nam/wavenet.h"

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace nam_bench {

// gated: the same layout with gated layers (twice the convolution outputs).
inline std::vector<nam::wavenet::LayerArrayParams> large_wavenet_params(bool gated = false) {
  std::vector<int> dilations;
  for (int repeat = 0; repeat < 2; ++repeat)
    for (int d = 1; d <= 512; d *= 2) dilations.push_back(d);
  nam::wavenet::LayerArrayParams first{1, 1, 8, 16, 3, dilations, "Tanh", gated, false};
  nam::wavenet::LayerArrayParams second{16, 1, 1, 8, 3, dilations, "Tanh", gated, true};
  return {first, second};
}

inline std::vector<float> random_weights(std::size_t count, float scale, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> w(count);
  for (float& x : w) x = dist(gen);
  return w;
}

inline std::size_t wavenet_weight_count(const std::vector<nam::wavenet::LayerArrayParams>& arrays) {
  std::size_t total = 1;
  for (const auto& p : arrays) total += nam::wavenet::LayerArray::count_weights(p);
  return total;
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
