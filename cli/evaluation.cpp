#include "cli/evaluation.h"

#include "cli/commands.h"
#include "spectral/fft.h"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <numbers>

namespace ombrel::cli {

namespace {

// Longest file evaluated: an hour at 48 kHz in one channel. Beyond that the
// samples alone would take gigabytes.
constexpr sf_count_t kMaxSamples = sf_count_t{1} << 28;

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

double peakOf(const std::vector<float>& x) {
  double peak = 0.0;
  for (float v : x) peak = std::max(peak, static_cast<double>(std::fabs(v)));
  return peak;
}

void runModel(nam::DSP& model, const std::vector<float>& input, std::vector<float>& output) {
  output.resize(input.size());
  std::vector<float> block(static_cast<std::size_t>(kMaxAnalysisBlock));
  for (std::size_t done = 0; done < input.size();) {
    const std::size_t n = std::min(block.size(), input.size() - done);
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(done), n, block.begin());
    model.process(block.data(), output.data() + done, static_cast<int>(n));
    done += n;
  }
}

// Long-term power spectrum: the mean of Hann-windowed 8192-point power
// spectra at half overlap (bins 0..4096).
std::vector<double> longTermSpectrum(const std::vector<float>& x) {
  constexpr int kPoints = 8192;
  constexpr std::size_t kHop = kPoints / 2;
  static const std::vector<float> twiddles = [] {
    std::vector<float> w(static_cast<std::size_t>(twiddleFloatCount(kPoints)));
    buildTwiddleTable(kPoints, w.data());
    return w;
  }();
  std::vector<double> power(kPoints / 2 + 1, 0.0);
  std::vector<float> work(2 * kPoints), spectrum(2 * kPoints);
  std::size_t frames = 0;
  for (std::size_t start = 0; start == 0 || start + kPoints <= x.size(); start += kHop) {
    std::fill(work.begin(), work.end(), 0.0f);
    for (std::size_t n = 0; n < kPoints && start + n < x.size(); ++n) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / kPoints);
      work[2 * n] = static_cast<float>(w * x[start + n]);
    }
    DSPF_sp_fftSPxSP_natural(kPoints, work.data(), twiddles.data(), spectrum.data(), fftNMin(kPoints), kPoints);
    for (std::size_t k = 0; k < power.size(); ++k) {
      const double re = spectrum[2 * k], im = spectrum[2 * k + 1];
      power[k] += re * re + im * im;
    }
    ++frames;
  }
  for (double& p : power) p /= static_cast<double>(frames);
  return power;
}

std::string numberText(double value, const char* format) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

nlohmann::ordered_json finiteOrNull(double value) {
  return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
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

Material loadMaterial(const std::string& path, double rate) {
  checkAudioRate(rate, "cannot evaluate " + path);
  Material material;
  material.name = path;
  material.rate = rate;
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) throw CliFailure("cannot read " + path + ": " + sf_strerror(nullptr));
  const std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> closer(file, sf_close);
  if (info.channels < 1 || info.samplerate < 1) throw CliFailure(path + " is not a usable sound file");
  if (info.frames <= 0) throw CliFailure(path + " holds no audio");
  if (info.frames > kMaxSamples / info.channels) throw CliFailure(path + " is too long to evaluate");

  std::vector<float> interleaved(static_cast<std::size_t>(info.frames * info.channels));
  const sf_count_t read = sf_readf_float(file, interleaved.data(), info.frames);
  if (read <= 0) throw CliFailure("cannot read the audio of " + path + ": " + sf_strerror(file));
  if (read < info.frames)
    material.notes.push_back("the file is truncated: " + std::to_string(read) + " of " + std::to_string(info.frames) +
                             " frames could be read");
  const auto frames = static_cast<std::size_t>(read);
  const auto channels = static_cast<std::size_t>(info.channels);

  std::vector<float> mono(frames);
  for (std::size_t n = 0; n < frames; ++n) {
    double sum = 0.0;
    for (std::size_t c = 0; c < channels; ++c) sum += interleaved[n * channels + c];
    mono[n] = static_cast<float>(sum / static_cast<double>(channels));
    if (!std::isfinite(mono[n])) throw CliFailure(path + " holds samples that are not finite numbers");
  }
  if (channels > 1)
    material.notes.push_back("mixed down from " + std::to_string(channels) + " channels to mono (their mean)");

  if (static_cast<double>(info.samplerate) != rate) {
    const double ratio = rate / info.samplerate;
    if (static_cast<double>(frames) * ratio > static_cast<double>(kMaxSamples))
      throw CliFailure(path + " is too long to evaluate at the model's rate");
    std::vector<float> resampled(static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * ratio)) + 16);
    SRC_DATA data{};
    data.data_in = mono.data();
    data.input_frames = static_cast<long>(frames);
    data.data_out = resampled.data();
    data.output_frames = static_cast<long>(resampled.size());
    data.src_ratio = ratio;
    if (const int error = src_simple(&data, SRC_SINC_BEST_QUALITY, 1); error != 0)
      throw CliFailure("cannot resample " + path + ": " + src_strerror(error));
    resampled.resize(static_cast<std::size_t>(data.output_frames_gen));
    mono = std::move(resampled);
    material.notes.push_back("resampled from " + std::to_string(info.samplerate) + " Hz to " + numberText(rate, "%g") +
                             " Hz with libsamplerate (SRC_SINC_BEST_QUALITY)");
  }
  if (mono.empty()) throw CliFailure(path + " holds no audio");
  material.samples = std::move(mono);
  return material;
}

LevelFigures compareOutputs(const std::vector<float>& y, const std::vector<float>& yHat, double rate) {
  LevelFigures figures;
  double signal = 0.0, error = 0.0, signalPre = 0.0, errorPre = 0.0;
  double previousY = 0.0, previousE = 0.0;
  for (std::size_t n = 0; n < y.size(); ++n) {
    const double v = y[n], e = v - static_cast<double>(yHat[n]);
    signal += v * v;
    error += e * e;
    const double vp = v - 0.85 * previousY, ep = e - 0.85 * previousE;
    signalPre += vp * vp;
    errorPre += ep * ep;
    previousY = v;
    previousE = e;
  }
  figures.silent = signal == 0.0;
  figures.esr = figures.silent ? std::numeric_limits<double>::quiet_NaN() : error / signal;
  figures.esrPreEmphasis = signalPre == 0.0 ? std::numeric_limits<double>::quiet_NaN() : errorPre / signalPre;

  const std::vector<double> model = longTermSpectrum(y), standIn = longTermSpectrum(yHat);
  const double binHz = rate / 8192.0;
  std::array<double, kOctaveBandsHz.size()> modelPower{}, standInPower{};
  double strongest = 0.0;
  for (std::size_t b = 0; b < kOctaveBandsHz.size(); ++b) {
    if (kOctaveBandsHz[b] >= rate / 2) continue;  // the band lies above Nyquist
    const double low = kOctaveBandsHz[b] / std::numbers::sqrt2, high = kOctaveBandsHz[b] * std::numbers::sqrt2;
    const auto first = static_cast<std::size_t>(std::ceil(low / binHz));
    const auto last = std::min(static_cast<std::size_t>(std::ceil(high / binHz)), model.size());  // exclusive
    for (std::size_t k = first; k < last; ++k) {
      modelPower[b] += model[k];
      standInPower[b] += standIn[k];
    }
    strongest = std::max(strongest, modelPower[b]);
  }
  // Bands where the model's output holds next to nothing (60 dB below its
  // strongest band) compare noise floors; they are left out.
  for (std::size_t b = 0; b < kOctaveBandsHz.size(); ++b)
    if (modelPower[b] > 1e-6 * strongest && standInPower[b] > 0.0)
      figures.bandDifferenceDb[b] = 10.0 * std::log10(standInPower[b] / modelPower[b]);
  return figures;
}

MaterialFigures evaluateMaterial(LoadedModel& model, const Capture& capture, const Material& material,
                                 const std::vector<double>& levelsDb, bool asIs) {
  MaterialFigures result;
  result.name = material.name;
  result.notes = material.notes;
  result.seconds = static_cast<double>(material.samples.size()) / material.rate;
  const double peak = peakOf(material.samples);
  if (!asIs && peak == 0.0) throw CliFailure(material.name + " is silent; it cannot be brought to a peak level");

  std::vector<std::optional<double>> levels;
  if (asIs)
    levels.emplace_back();
  else
    levels.assign(levelsDb.begin(), levelsDb.end());

  StandIn standIn(capture);
  std::vector<float> input(material.samples.size()), y, yHat(material.samples.size());
  for (const std::optional<double>& level : levels) {
    const double gain = level ? std::pow(10.0, *level / 20.0) / peak : 1.0;
    for (std::size_t n = 0; n < input.size(); ++n) input[n] = static_cast<float>(gain * material.samples[n]);
    model.dsp->Reset(model.rate, kMaxAnalysisBlock);
    runModel(*model.dsp, input, y);
    standIn.reset();
    standIn.process(input.data(), yHat.data(), input.size());
    LevelFigures figures = compareOutputs(y, yHat, material.rate);
    figures.levelDb = level;
    figures.peakDb = 20.0 * std::log10(peakOf(input));
    result.levels.push_back(figures);
  }
  return result;
}

std::string formatEsr(const LevelFigures& level, bool preEmphasis) {
  const double esr = preEmphasis ? level.esrPreEmphasis : level.esr;
  if (level.silent) return "silent";
  if (!std::isfinite(esr)) return "n/a";
  return numberText(100.0 * esr, "%.3g%%") + " " + numberText(10.0 * std::log10(esr), "%.1f dB");
}

std::string formatTable(const std::vector<MaterialFigures>& figures) {
  std::string out;
  for (const MaterialFigures& input : figures) {
    out += input.name + numberText(input.seconds, " (%.1f s)") + "\n";
    for (const std::string& note : input.notes) out += "  note: " + note + "\n";
    if (!input.error.empty()) {
      out += "  not evaluated: " + input.error + "\n\n";
      continue;
    }
    char line[256];
    std::snprintf(line, sizeof line, "  %-7s %-20s %-20s", "level", "ESR", "ESR pre-emphasised");
    out += line;
    out += "  stand-in minus model per octave band, dB:";
    out += "\n  " + std::string(50, ' ');
    for (const char* band : kOctaveBandNames) {
      std::snprintf(line, sizeof line, "%6s", band);
      out += line;
    }
    out += "\n";
    for (const LevelFigures& level : input.levels) {
      const std::string name = level.levelDb ? numberText(*level.levelDb, "%g dB") : "as is";
      std::snprintf(line, sizeof line, "  %-7s %-20s %-20s", name.c_str(), formatEsr(level, false).c_str(),
                    formatEsr(level, true).c_str());
      out += line;
      out += "  ";
      for (const auto& d : level.bandDifferenceDb) out += d ? numberText(*d, "%6.1f") : "     -";
      out += "\n";
    }
    out += "\n";
  }
  return out;
}

nlohmann::ordered_json toJson(const MaterialFigures& figures) {
  using nlohmann::ordered_json;
  ordered_json out;
  out["input"] = figures.name;
  out["notes"] = figures.notes;
  out["seconds"] = figures.seconds;
  if (!figures.error.empty()) {
    out["error"] = figures.error;
    return out;
  }
  ordered_json levels = ordered_json::array();
  for (const LevelFigures& level : figures.levels) {
    ordered_json l;
    l["level_db"] = level.levelDb ? ordered_json(*level.levelDb) : ordered_json("as is");
    l["peak_db"] = finiteOrNull(level.peakDb);
    l["silent"] = level.silent;
    const auto esr = [&](double value) {
      ordered_json e;
      e["percent"] = finiteOrNull(100.0 * value);
      e["db"] = finiteOrNull(10.0 * std::log10(value));
      return e;
    };
    l["esr"] = esr(level.esr);
    l["esr_pre_emphasis"] = esr(level.esrPreEmphasis);
    ordered_json bands = ordered_json::array();
    for (std::size_t b = 0; b < kOctaveBandsHz.size(); ++b) {
      const auto& d = level.bandDifferenceDb[b];
      bands.push_back({{"band_hz", kOctaveBandsHz[b]}, {"difference_db", d ? ordered_json(*d) : ordered_json()}});
    }
    l["octave_bands"] = bands;
    levels.push_back(l);
  }
  out["levels"] = levels;
  return out;
}

}  // namespace ombrel::cli
