// Hyper-parameters of the four architectures, as the factory reads them
// from a model file's "config" object.
#pragma once

#include <string>
#include <vector>

namespace nam {

struct LinearConfig {
  int receptive_field = 0;
  bool bias = false;
};

struct ConvNetConfig {
  int channels = 0;
  bool batchnorm = false;
  std::vector<int> dilations;
  std::string activation;
};

struct LSTMConfig {
  int num_layers = 0;
  int input_size = 0;
  int hidden_size = 0;
};

namespace wavenet {

// One layer array of a WaveNet, in file order.
struct LayerArrayParams {
  int input_size = 0;
  int condition_size = 0;
  int head_size = 0;
  int channels = 0;
  int kernel_size = 0;
  std::vector<int> dilations;
  std::string activation;
  bool gated = false;
  bool head_bias = false;
};

}  // namespace wavenet

struct WaveNetConfig {
  std::vector<wavenet::LayerArrayParams> layers;
  bool with_head = false;  // "head" present and not null
  float head_scale = 0.0f;
};

}  // namespace nam
