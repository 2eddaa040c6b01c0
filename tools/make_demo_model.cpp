// Writes the demo model, models/demo.nam: a ConvNet whose weights are
// designed by hand (no training) so that it behaves like a small guitar
// amplifier: a treble-boosting input filter with drive, a tanh clip, and a
// low-pass "cabinet" filter.
//
//   make_demo_model [OUTPUT]      (default: models/demo.nam)
//
// The network has one channel and four two-tap blocks, all with the "Tanh"
// activation:
//
//   block 0, dilation 1: drive * (x[n] - a * x[n-1]) / (1 - a), then tanh.
//       This is g1, the filter in front of the clip, and the clip itself.
//       The drive is large, so full-scale input saturates the tanh.
//   blocks 1-3, dilations 1, 2, 4: the factors (1 + c1 z^-1), (1 + c2 z^-2)
//       and (1 + c4 z^-4) of the cabinet filter g2. The activation applies
//       to these blocks too, so block 1 also scales its input by a small
//       epsilon: every later pre-activation then stays below
//       epsilon * (1 + c1) * (1 + c2) in magnitude, where tanh(v) = v to a
//       relative error of v^2 / 3.
//   head: undoes epsilon and sets the output level, so that g2 has the gain
//       output_gain at DC, its largest gain (every coefficient is positive).
//
// Small signals therefore see g1 * g2; a full-scale tone drives the clip
// into a near-square wave of amplitude 1 that only g2 shapes.
#include "tools/model_documents.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

namespace {

// g1: pre-emphasis x[n] - a x[n-1], normalised to unit gain at DC, times
// the drive. Its gain rises from drive at DC to drive * (1 + a) / (1 - a)
// at the Nyquist frequency.
constexpr double kPreEmphasis = 0.7;  // a
constexpr double kDrive = 10.0;       // +20 dB at DC

// g2: output_gain * (1 + c1 z^-1)(1 + c2 z^-2)(1 + c4 z^-4) / its DC gain.
struct CabinetFactor {
  int dilation;
  double coefficient;
};
constexpr std::array<CabinetFactor, 3> kCabinet{{{1, 1.0}, {2, 0.8}, {4, 0.5}}};
constexpr double kOutputGain = 0.5;  // -6 dB at DC

// Scale that keeps the cabinet blocks in tanh's linear region.
constexpr double kLinearScale = 1e-4;

// One block of a one-channel ConvNet without batch normalisation: the tap
// on x[n - dilation], the tap on x[n], then the bias.
void append_block(std::vector<double>& weights, double past_tap, double current_tap) {
  weights.push_back(past_tap);
  weights.push_back(current_tap);
  weights.push_back(0.0);
}

nlohmann::ordered_json demo_model() {
  std::vector<double> weights;
  std::vector<int> dilations;

  const double g1_scale = kDrive / (1.0 - kPreEmphasis);
  dilations.push_back(1);
  append_block(weights, -kPreEmphasis * g1_scale, g1_scale);

  double cabinet_dc_gain = 1.0;
  for (std::size_t k = 0; k < kCabinet.size(); ++k) {
    const double scale = k == 0 ? kLinearScale : 1.0;
    dilations.push_back(kCabinet[k].dilation);
    append_block(weights, scale * kCabinet[k].coefficient, scale);
    cabinet_dc_gain *= 1.0 + kCabinet[k].coefficient;
  }

  // Head: one weight for the one channel, then the bias.
  weights.push_back(kOutputGain / (cabinet_dc_gain * kLinearScale));
  weights.push_back(0.0);

  model_documents::Header header;
  header.metadata = {
      {"name", "ombrel demo amp"},
      {"modeled_by", "make_demo_model"},
      {"gear_type", "amp"},
      {"tone_type", "crunch"},
      {"description",
       "Designed, not trained: treble-boost pre-emphasis with +20 dB drive, tanh clip, "
       "low-pass cabinet FIR at -6 dB output"},
  };
  header.sample_rate = 48000;
  return model_documents::model("ConvNet", model_documents::convnet_config(1, dilations, false, "Tanh"), weights,
                                header);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string output = argc > 1 ? argv[1] : "models/demo.nam";
  try {
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    if (!file) {
      std::fprintf(stderr, "make_demo_model: cannot write %s\n", output.c_str());
      return 1;
    }
    file << demo_model().dump(2) << '\n';
    file.close();
    if (!file) {
      std::fprintf(stderr, "make_demo_model: writing %s failed\n", output.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_demo_model: %s\n", e.what());
    return 1;
  }
  std::printf("wrote %s\n", output.c_str());
  return 0;
}
