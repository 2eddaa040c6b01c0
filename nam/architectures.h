// Builders for the architectures beyond Linear, called by the factory after
// it has read the configuration. Each checks the configuration and the
// weight count, raises the loading errors with their messages, and returns
// the constructed (not yet prewarmed) model.
#pragma once

#include "nam/dsp.h"
#include "nam/model_config.h"

#include <memory>
#include <vector>

namespace nam {

std::unique_ptr<DSP> build_convnet(const ConvNetConfig& config, const std::vector<float>& weights,
                                   double model_sample_rate);
std::unique_ptr<DSP> build_lstm(const LSTMConfig& config, const std::vector<float>& weights, double model_sample_rate);
std::unique_ptr<DSP> build_wavenet(const WaveNetConfig& config, const std::vector<float>& weights,
                                   double model_sample_rate);

}  // namespace nam
