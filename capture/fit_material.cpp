#include "capture/fit_material.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <numbers>
#include <random>
#include <stdexcept>

namespace ombrel::capture {

namespace {

// Uniform in [lo, hi) from the generator's raw output, the same with every
// standard library (whose distributions may differ).
double uniform(std::mt19937& random, double lo, double hi) {
  return lo + (hi - lo) * (static_cast<double>(random()) / 4294967296.0);
}

struct Note {
  double start;      // seconds
  double frequency;  // Hz, of the fundamental
  double amplitude;
  double decay;  // seconds for the fundamental to fall by 1/e
};

struct Burst {
  double start, length;  // seconds
  double amplitude;
  double smoothing;  // one-pole low-pass coefficient: 0 white, near 1 dark
};

class Synth {
public:
  Synth(double rate, double seconds, unsigned seed)
      : rate_(rate), out_(static_cast<std::size_t>(std::lround(seconds * rate)), 0.0), random_(seed) {}

  std::size_t at(double seconds) const {
    return std::min(out_.size(), static_cast<std::size_t>(std::lround(seconds * rate_)));
  }

  // A string-like note: partials h f sqrt(1 + B h^2) with a slight
  // inharmonicity B, random phases, levels falling as 1/h and decays
  // shortening with h; 3 ms attack. Partials at or above 0.45 of the rate
  // are left out.
  void note(const Note& n) {
    constexpr double kInharmonicity = 2e-4;
    const std::size_t first = at(n.start);
    const double attack = 0.003 * rate_;
    for (int h = 1; h <= 40; ++h) {
      const double f = h * n.frequency * std::sqrt(1.0 + kInharmonicity * h * h);
      if (f >= 0.45 * rate_) break;
      const double level = n.amplitude / h, tau = n.decay / (1.0 + 0.3 * (h - 1)),
                   p0 = uniform(random_, 0.0, 2.0 * std::numbers::pi);
      // The partial as a decaying rotation, one complex multiply a sample.
      const double w = 2.0 * std::numbers::pi * f / rate_, damping = std::exp(-1.0 / (tau * rate_));
      const double stepRe = damping * std::cos(w), stepIm = damping * std::sin(w);
      double re = std::cos(p0), im = std::sin(p0);  // envelope without the attack, times the phase
      for (std::size_t i = first; i < out_.size(); ++i) {
        const double t = static_cast<double>(i - first);
        out_[i] += level * std::min(1.0, t / attack) * im;
        const double nextRe = re * stepRe - im * stepIm;
        im = re * stepIm + im * stepRe;
        re = nextRe;
        if (t > attack && re * re + im * im < 1e-10) break;
      }
    }
  }

  // A strummed chord: the notes 15 ms apart, low to high.
  void chord(double start, const std::vector<double>& frequencies, double amplitude, double decay) {
    for (std::size_t s = 0; s < frequencies.size(); ++s)
      note({start + 0.015 * static_cast<double>(s), frequencies[s], amplitude, decay});
  }

  // Low-passed noise with 5 ms fades.
  void burst(const Burst& b) {
    const std::size_t first = at(b.start), last = at(b.start + b.length);
    const double fade = 0.005 * rate_;
    double state = 0.0;
    for (std::size_t i = first; i < last; ++i) {
      state = b.smoothing * state + (1.0 - b.smoothing) * uniform(random_, -1.0, 1.0);
      const double t = static_cast<double>(i - first), left = static_cast<double>(last - i);
      out_[i] += b.amplitude * std::min({1.0, t / fade, left / fade}) * state / std::sqrt(1.0 - b.smoothing);
    }
  }

  // An exponential sweep between f0 and f1 (either may be the higher), with
  // 20 ms fades; frequencies are kept below 0.45 of the rate.
  void sweep(double start, double length, double f0, double f1, double amplitude) {
    f0 = std::min(f0, 0.45 * rate_);
    f1 = std::min(f1, 0.45 * rate_);
    const std::size_t first = at(start), last = at(start + length);
    const double k = std::log(f1 / f0), fade = 0.02 * rate_;
    for (std::size_t i = first; i < last; ++i) {
      const double t = static_cast<double>(i - first) / rate_;
      const double phase = 2.0 * std::numbers::pi * f0 * length / k * (std::exp(t / length * k) - 1.0);
      const double left = static_cast<double>(last - i), done = static_cast<double>(i - first);
      out_[i] += amplitude * std::min({1.0, done / fade, left / fade}) * std::sin(phase);
    }
  }

  std::vector<float> normalised() const {
    double peak = 0.0;
    for (double v : out_) peak = std::max(peak, std::fabs(v));
    std::vector<float> samples(out_.size());
    for (std::size_t i = 0; i < out_.size(); ++i) samples[i] = static_cast<float>(out_[i] / peak);
    return samples;
  }

private:
  double rate_;
  std::vector<double> out_;
  std::mt19937 random_;
};

}  // namespace

std::vector<float> fitMaterial(double rate) {
  Synth s(rate, 3.0, 1703u);
  // Open C, F barre and B flat, then a low and a high single-note line.
  s.chord(0.0, {130.81, 164.81, 196.00, 261.63, 329.63}, 0.35, 0.5);
  s.chord(0.45, {87.31, 130.81, 174.61, 220.00, 261.63, 349.23}, 0.3, 0.4);
  s.chord(0.85, {116.54, 174.61, 233.08, 293.66}, 0.35, 0.35);
  const std::vector<double> line = {82.41, 98.00, 110.00, 146.83, 196.00, 293.66, 440.00, 659.25, 987.77};
  for (std::size_t i = 0; i < line.size(); ++i) s.note({1.25 + 0.09 * static_cast<double>(i), line[i], 0.6, 0.25});
  s.burst({2.1, 0.12, 0.5, 0.0});
  s.burst({2.25, 0.12, 0.6, 0.9});
  s.burst({2.4, 0.08, 0.4, 0.99});
  s.sweep(2.5, 0.5, 18000.0, 40.0, 0.8);
  return s.normalised();
}

std::vector<float> selectionMaterial(double rate) {
  Synth s(rate, 1.5, 9151u);
  // D minor and A, a rising line, noise and a rising sweep.
  s.chord(0.0, {146.83, 220.00, 293.66, 349.23}, 0.35, 0.4);
  s.chord(0.35, {110.00, 164.81, 220.00, 277.18, 329.63}, 0.3, 0.4);
  const std::vector<double> line = {123.47, 185.00, 246.94, 369.99, 554.37, 830.61};
  for (std::size_t i = 0; i < line.size(); ++i) s.note({0.7 + 0.07 * static_cast<double>(i), line[i], 0.6, 0.2});
  s.burst({1.13, 0.06, 0.5, 0.5});
  s.burst({1.2, 0.05, 0.6, 0.97});
  s.sweep(1.27, 0.23, 60.0, 16000.0, 0.8);
  return s.normalised();
}

FitMaterial builtInFitMaterial(double rate) {
  FitMaterial material;
  material.name = "built-in fit material: chords, single notes, noise bursts and sweeps";
  material.fit.push_back(fitMaterial(rate));
  material.selection.push_back(selectionMaterial(rate));
  return material;
}

namespace {

// The samples scaled to peak 1; a silent piece stays as it is.
std::vector<float> atUnitPeak(std::vector<float> samples) {
  float peak = 0.0f;
  for (float v : samples) peak = std::max(peak, std::fabs(v));
  if (peak > 0.0f)
    for (float& v : samples) v /= peak;
  return samples;
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

}  // namespace

FitMaterial recordedFitMaterial(const std::vector<std::vector<float>>& recordings,
                                const std::vector<std::string>& names, double rate) {
  if (recordings.empty() || names.size() != recordings.size()) throw std::invalid_argument("no recording to fit on");
  FitMaterial material;
  for (std::size_t i = 0; i < names.size(); ++i) material.name += (i ? ", " : "") + names[i];
  const auto most = static_cast<std::size_t>(kMaxFitRecordingSeconds * rate);
  auto left = static_cast<std::size_t>(kMaxFitMaterialSeconds * rate);
  const auto shortest = static_cast<std::size_t>(0.1 * rate);
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    const std::vector<float>& r = recordings[i];
    if (std::none_of(r.begin(), r.end(), [](float v) { return v != 0.0f; }))
      throw std::invalid_argument(names[i] + " is silent; it cannot be brought to a peak level");
    if (left == 0) {
      material.notes.push_back(names[i] + ": not used, the fit material is full (" +
                               secondsText(kMaxFitMaterialSeconds) + ")");
      continue;
    }
    const std::size_t length = std::min({r.size(), most, left});
    if (length < shortest) throw std::invalid_argument(names[i] + " is too short to fit on (under 0.1 s)");
    if (length < r.size())
      material.notes.push_back(names[i] + ": the fit uses its first " +
                               secondsText(static_cast<double>(length) / rate));
    left -= length;
    const std::size_t split = length - length / 4;
    std::vector<float> fitPart(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(split));
    std::vector<float> selectionPart(r.begin() + static_cast<std::ptrdiff_t>(split),
                                     r.begin() + static_cast<std::ptrdiff_t>(length));
    // A part that is silent on its own (a recording that ends in silence)
    // cannot be brought to a level; it is left out of its set.
    fitPart = atUnitPeak(std::move(fitPart));
    selectionPart = atUnitPeak(std::move(selectionPart));
    const auto audible = [](const std::vector<float>& v) {
      return std::any_of(v.begin(), v.end(), [](float x) { return x != 0.0f; });
    };
    if (audible(fitPart)) material.fit.push_back(std::move(fitPart));
    if (audible(selectionPart)) material.selection.push_back(std::move(selectionPart));
  }
  if (material.fit.empty() || material.selection.empty())
    throw std::invalid_argument("the recordings leave nothing to fit on or nothing to judge the fit by");
  return material;
}

}  // namespace ombrel::capture
