#include "capture/material.h"

#include "capture/model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace ombrel::capture {

namespace {

// A deterministic noise source for the string excitations.
class Noise {
public:
  explicit Noise(std::uint32_t seed) : state_(seed) {}
  double next() {
    state_ = state_ * 1664525u + 1013904223u;
    return static_cast<double>(state_ >> 8) / 16777216.0 * 2.0 - 1.0;
  }

private:
  std::uint32_t state_;
};

// Karplus-Strong: a delay line of one period filled with noise, fed back
// through a two-point average with a little loss.
void pluck(std::vector<double>& out, std::size_t start, double frequency, double rate, double amplitude, Noise& noise) {
  const auto period = static_cast<std::size_t>(std::max(2.0, std::round(rate / frequency)));
  std::vector<double> line(period);
  double previous = 0.0;
  for (double& v : line) {  // softened attack: the burst itself low-passed once
    const double n = noise.next();
    v = 0.5 * (n + previous);
    previous = n;
  }
  constexpr double kLoss = 0.996;
  std::size_t at = 0;
  for (std::size_t n = start; n < out.size(); ++n) {
    const double v = line[at];
    out[n] += amplitude * v;
    line[at] = kLoss * 0.5 * (v + line[(at + 1) % period]);
    at = (at + 1) % period;
  }
}

}  // namespace

Material builtInMaterial(double rate) {
  checkAudioRate(rate, "cannot make program material");
  Material material;
  material.name = "built-in: plucked-string chords and a sine sweep";
  material.rate = rate;
  const auto seconds = [rate](double s) { return static_cast<std::size_t>(std::lround(s * rate)); };

  // E major, A minor, D major and G major as a guitar plays them, strummed.
  const std::vector<std::vector<double>> chords = {
      {82.41, 123.47, 164.81, 207.65, 246.94, 329.63},
      {110.00, 164.81, 220.00, 261.63, 329.63},
      {146.83, 220.00, 293.66, 369.99},
      {98.00, 123.47, 146.83, 196.00, 246.94, 392.00},
  };
  const std::size_t chordLength = seconds(1.0);
  const std::size_t sweepLength = seconds(2.0);
  std::vector<double> x(chords.size() * chordLength + sweepLength, 0.0);
  Noise noise(20261218u);
  for (std::size_t c = 0; c < chords.size(); ++c) {
    std::vector<double> chord(chordLength, 0.0);
    for (std::size_t s = 0; s < chords[c].size(); ++s) pluck(chord, s * seconds(0.012), chords[c][s], rate, 0.3, noise);
    std::copy(chord.begin(), chord.end(), x.begin() + static_cast<std::ptrdiff_t>(c * chordLength));
  }

  // Exponential sweep from 40 Hz (below the lowest guitar string) to 20 kHz
  // (or 0.45 of the rate), with short
  // fades so that it starts and ends without a click.
  const double f0 = 40.0, f1 = std::min(20000.0, 0.45 * rate);
  const double length = static_cast<double>(sweepLength) / rate;
  const double k = std::log(f1 / f0);
  const std::size_t fade = seconds(0.02);
  for (std::size_t n = 0; n < sweepLength; ++n) {
    const double t = static_cast<double>(n) / rate;
    const double phase = 2.0 * std::numbers::pi * f0 * length / k * (std::exp(t / length * k) - 1.0);
    double gain = 0.9;
    if (n < fade) gain *= static_cast<double>(n) / static_cast<double>(fade);
    if (sweepLength - n < fade) gain *= static_cast<double>(sweepLength - n) / static_cast<double>(fade);
    x[chords.size() * chordLength + n] = gain * std::sin(phase);
  }

  double peak = 0.0;
  for (double v : x) peak = std::max(peak, std::fabs(v));
  material.samples.resize(x.size());
  for (std::size_t n = 0; n < x.size(); ++n) material.samples[n] = static_cast<float>(x[n] / peak);
  return material;
}

}  // namespace ombrel::capture
