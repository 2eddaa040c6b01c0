// Stand-ins until the ConvNet, LSTM and WaveNet units land; delete this file
// then.
#include "nam/architectures.h"

#include <stdexcept>

namespace nam {

std::unique_ptr<DSP> build_convnet(const ConvNetConfig&, const std::vector<float>&, double) {
  throw std::runtime_error("Unrecognized architecture");
}
std::unique_ptr<DSP> build_lstm(const LSTMConfig&, const std::vector<float>&, double) {
  throw std::runtime_error("Unrecognized architecture");
}
std::unique_ptr<DSP> build_wavenet(const WaveNetConfig&, const std::vector<float>&, double) {
  throw std::runtime_error("Unrecognized architecture");
}

}  // namespace nam
