// Writes models/lowpass.nam: a Linear model (no bias) holding a 31-tap
// windowed-sinc low-pass with its -6 dB point at 4 kHz for 48 kHz audio and
// unit gain at DC.
//   make_linear_model OUT.nam
#include "tools/model_documents.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <vector>

namespace {

constexpr int kTaps = 31;
constexpr double kSampleRate = 48000.0;
constexpr double kCutoffHz = 4000.0;

// Taps in time order (tap k multiplies the input k samples in the past),
// which is the model file's newest-first order.
std::vector<double> lowpass_taps() {
  const double fc = kCutoffHz / kSampleRate;
  const int centre = (kTaps - 1) / 2;
  std::vector<double> taps(kTaps);
  double sum = 0.0;
  for (int k = 0; k < kTaps; ++k) {
    const int n = k - centre;
    const double sinc = n == 0 ? 2.0 * fc : std::sin(2.0 * std::numbers::pi * fc * n) / (std::numbers::pi * n);
    const double hamming = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * k / (kTaps - 1));
    taps[static_cast<std::size_t>(k)] = sinc * hamming;
    sum += taps[static_cast<std::size_t>(k)];
  }
  for (double& t : taps) t /= sum;
  return taps;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_linear_model OUT.nam\n");
    return 2;
  }
  model_documents::Header header;
  header.metadata = {{"name", "31-tap low-pass, 4 kHz"}};
  header.sample_rate = kSampleRate;
  auto weights = model_documents::Document::array();
  for (double t : lowpass_taps()) weights.push_back(static_cast<float>(t));
  const model_documents::Document model =
      model_documents::model("Linear", model_documents::linear_config(kTaps, false), weights, header);

  std::ofstream out(argv[1]);
  out << model.dump(2) << "\n";
  if (!out) {
    std::fprintf(stderr, "make_linear_model: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
