// The bundled demo model, models/demo.nam, loaded and run through the
// factory: its small-signal response is the designed g1 * g2 product and
// its full-scale output stays within the clip level times g2's peak gain.
#include "nam/get_dsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr double kSampleRate = 48000.0;
constexpr int kBlockSize = 512;

// The design that tools/make_demo_model.cpp turns into weights, restated
// here as polynomials in z^-1 so that the test does not read the weights.
//   g1(z) = 10 * (1 - 0.7 z^-1) / 0.3
//   g2(z) = 0.5 * (1 + z^-1)(1 + 0.8 z^-2)(1 + 0.5 z^-4) / 5.4
std::complex<double> designed_g1(double frequency_hz) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * frequency_hz / kSampleRate);
  return 10.0 / 0.3 * (1.0 - 0.7 * z1);
}

std::complex<double> designed_g2(double frequency_hz) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * frequency_hz / kSampleRate);
  return 0.5 / 5.4 * (1.0 + z1) * (1.0 + 0.8 * z1 * z1) * (1.0 + 0.5 * std::pow(z1, 4));
}

// g2 has positive coefficients only, so its peak gain is its DC gain and
// equals the sum of its impulse response.
constexpr double kG2PeakGain = 0.5;
// tanh saturates at 1.
constexpr double kClipLevel = 1.0;

double to_db(double magnitude) { return 20.0 * std::log10(magnitude); }

std::filesystem::path demo_path() { return std::filesystem::path(OMBREL_SOURCE_DIR) / "models" / "demo.nam"; }

std::unique_ptr<nam::DSP> load_demo() {
  std::unique_ptr<nam::DSP> model = nam::get_dsp(demo_path());
  if (model) model->Reset(kSampleRate, kBlockSize);
  return model;
}

// Runs `input` through the model in blocks of kBlockSize frames.
std::vector<float> run(nam::DSP& model, std::vector<float> input) {
  std::vector<float> output(input.size());
  for (std::size_t start = 0; start < input.size(); start += kBlockSize) {
    const int frames = static_cast<int>(std::min<std::size_t>(kBlockSize, input.size() - start));
    model.process(input.data() + start, output.data() + start, frames);
  }
  return output;
}

std::vector<float> sine(double frequency_hz, double amplitude, std::size_t frames) {
  std::vector<float> x(frames);
  for (std::size_t n = 0; n < frames; ++n)
    x[n] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency_hz * n / kSampleRate));
  return x;
}

TEST(DemoModel, LoadsAsA48kHzModel) {
  const std::unique_ptr<nam::DSP> model = load_demo();
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->GetModelSampleRate(), kSampleRate);
  EXPECT_EQ(model->GetMaxBufferSize(), kBlockSize);
}

// The response to a quiet impulse, which keeps the clip in its linear
// region, is the product of the two designed filters: nine taps and nothing
// after them.
TEST(DemoModel, SmallSignalResponseIsTheDesignedProduct) {
  const std::unique_ptr<nam::DSP> model = load_demo();
  ASSERT_NE(model, nullptr);
  constexpr double kImpulse = 1e-5;
  std::vector<float> input(256, 0.0f);
  input[0] = static_cast<float>(kImpulse);
  const std::vector<float> output = run(*model, input);

  std::vector<double> impulse_response(output.size());
  for (std::size_t n = 0; n < output.size(); ++n) impulse_response[n] = output[n] / kImpulse;
  for (std::size_t n = 9; n < impulse_response.size(); ++n) ASSERT_NEAR(impulse_response[n], 0.0, 1e-6) << "tap " << n;

  struct Case {
    const char* name;
    double frequency_hz;
  };
  const Case cases[] = {
      {"bass 100 Hz", 100.0},       {"low mid 500 Hz", 500.0}, {"mid 1 kHz", 1000.0},
      {"presence 3 kHz", 3000.0},   {"upper 6 kHz", 6000.0},   {"cabinet dip 12 kHz", 12000.0},
      {"treble 14.5 kHz", 14500.0},
  };
  for (const Case& c : cases) {
    std::complex<double> measured = 0.0;
    for (std::size_t n = 0; n < impulse_response.size(); ++n)
      measured += impulse_response[n] *
                  std::polar(1.0, -2.0 * std::numbers::pi * c.frequency_hz * static_cast<double>(n) / kSampleRate);
    const std::complex<double> expected = designed_g1(c.frequency_hz) * designed_g2(c.frequency_hz);
    EXPECT_NEAR(to_db(std::abs(measured)), to_db(std::abs(expected)), 0.01) << c.name;
    EXPECT_NEAR(std::abs(measured - expected), 0.0, 1e-3 * std::abs(expected)) << c.name;
  }
  // The headline numbers: g1's +20 dB and g2's -6 dB at DC (the response's
  // sum), and g2's zero at 24 kHz (the alternating sum).
  double sum = 0.0, alternating = 0.0;
  for (std::size_t n = 0; n < impulse_response.size(); ++n) {
    sum += impulse_response[n];
    alternating += n % 2 == 0 ? impulse_response[n] : -impulse_response[n];
  }
  EXPECT_NEAR(to_db(sum), 20.0 + to_db(0.5), 0.01);
  EXPECT_NEAR(alternating, 0.0, 1e-3);
}

// Driven at full scale the clip holds the output to the clip level times
// g2's peak gain, while the small-signal gain would give ten times more
// at 100 Hz; low tones reach that bound.
TEST(DemoModel, FullScaleOutputIsBoundedByClipAndCabinet) {
  constexpr double kBound = kClipLevel * kG2PeakGain;
  struct Case {
    const char* name;
    double frequency_hz;
    double min_peak;  // the peak a clipped tone at least reaches
  };
  const Case cases[] = {
      {"100 Hz", 100.0, 0.98 * kBound},
      {"1 kHz", 1000.0, 0.9 * kBound},
      // Above the cabinet's corner the near-square wave loses most of its
      // harmonics and the peak falls with g2.
      {"5 kHz", 5000.0, 0.4 * kBound},
      {"12 kHz", 12000.0, 0.15 * kBound},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<nam::DSP> model = load_demo();
    ASSERT_NE(model, nullptr);
    const std::vector<float> output = run(*model, sine(c.frequency_hz, 1.0, 48000));
    float peak = 0.0f;
    for (float y : output) peak = std::max(peak, std::abs(y));
    EXPECT_LE(peak, kBound * (1.0 + 1e-4)) << c.name;
    EXPECT_GE(peak, c.min_peak) << c.name;
    EXPECT_GT(to_db(std::abs(designed_g1(c.frequency_hz) * designed_g2(c.frequency_hz))), to_db(peak) + 10.0)
        << c.name << ": the clip takes off more than 10 dB";
  }

  // A full-scale square wave, whose edges the pre-emphasis turns into the
  // largest swings in front of the clip.
  const std::unique_ptr<nam::DSP> model = load_demo();
  ASSERT_NE(model, nullptr);
  std::vector<float> square(4096);
  for (std::size_t n = 0; n < square.size(); ++n) square[n] = (n / 7) % 2 == 0 ? 1.0f : -1.0f;
  const std::vector<float> output = run(*model, square);
  for (std::size_t n = 0; n < output.size(); ++n) ASSERT_LE(std::abs(output[n]), kBound * (1.0 + 1e-4)) << n;
}

}  // namespace
