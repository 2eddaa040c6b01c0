#include "capture/metrics.h"

#include "capture/stand_in.h"
#include "spectral/fft_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace ombrel::capture {

namespace {

double peakOf(std::span<const float> x) {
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
std::vector<double> longTermSpectrum(std::span<const float> x) {
  constexpr int kPoints = 8192;
  constexpr std::size_t kHop = kPoints / 2;
  static const FftPlan plan(kPoints);
  std::vector<double> power(kPoints / 2 + 1, 0.0);
  std::vector<float> work(2 * kPoints), spectrum(2 * kPoints);
  std::size_t frames = 0;
  for (std::size_t start = 0; start == 0 || start + kPoints <= x.size(); start += kHop) {
    std::fill(work.begin(), work.end(), 0.0f);
    for (std::size_t n = 0; n < kPoints && start + n < x.size(); ++n) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / kPoints);
      work[2 * n] = static_cast<float>(w * x[start + n]);
    }
    plan.forward(work.data(), spectrum.data());
    for (std::size_t k = 0; k < power.size(); ++k) {
      const double re = spectrum[2 * k], im = spectrum[2 * k + 1];
      power[k] += re * re + im * im;
    }
    ++frames;
  }
  for (double& p : power) p /= static_cast<double>(frames);
  return power;
}

nlohmann::ordered_json finiteOrNull(double value) {
  return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string esrFieldName(double levelDb, bool preEmphasis) {
  return (preEmphasis ? "esr_pre_" : "esr_") + std::to_string(static_cast<int>(levelDb)) + "db";
}

std::vector<std::string> defaultEsrFieldNames() {
  std::vector<std::string> names;
  for (double level : kDefaultLevelsDb)
    for (bool preEmphasis : {false, true}) names.push_back(esrFieldName(level, preEmphasis));
  return names;
}

LevelFigures compareOutputs(std::span<const float> y, std::span<const float> yHat, double rate) {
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

MaterialFigures evaluateMaterial(PreparedModel& model, const Capture& capture, const Material& material,
                                 std::span<const double> levelsDb, bool asIs) {
  MaterialFigures result;
  result.name = material.name;
  result.notes = material.notes;
  result.seconds = static_cast<double>(material.samples.size()) / material.rate;
  const double peak = peakOf(material.samples);
  if (!asIs && peak == 0.0)
    throw std::runtime_error(material.name + " is silent; it cannot be brought to a peak level");

  std::vector<std::optional<double>> levels;
  if (asIs)
    levels.emplace_back();
  else
    levels.assign(levelsDb.begin(), levelsDb.end());

  // A finite, non-zero offset only: -0.0 would flip the sign of zero
  // outputs and NaN would make every sample NaN.
  result.staticOffset = model.staticOffset;
  const bool removeOffset = std::isfinite(result.staticOffset) && result.staticOffset != 0.0f;

  StandIn standIn(capture);
  std::vector<float> input(material.samples.size()), y, yHat(material.samples.size());
  for (const std::optional<double>& level : levels) {
    const double gain = level ? std::pow(10.0, *level / 20.0) / peak : 1.0;
    for (std::size_t n = 0; n < input.size(); ++n) input[n] = static_cast<float>(gain * material.samples[n]);
    model.dsp->Reset(model.rate, kMaxAnalysisBlock);
    runModel(*model.dsp, input, y);
    if (removeOffset)
      for (float& v : y) v -= result.staticOffset;
    standIn.reset();
    standIn.process(input.data(), yHat.data(), input.size());
    LevelFigures figures = compareOutputs(y, yHat, material.rate);
    figures.levelDb = level;
    figures.peakDb = 20.0 * std::log10(peakOf(input));
    result.levels.push_back(figures);
  }
  return result;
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
  out["static_offset"] = finiteOrNull(figures.staticOffset);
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

nlohmann::ordered_json esrPercentFields(const MaterialFigures& figures) {
  using nlohmann::ordered_json;
  ordered_json esr;
  for (const LevelFigures& level : figures.levels) {
    if (!level.levelDb) continue;
    esr[esrFieldName(*level.levelDb, false)] = level.silent ? ordered_json() : ordered_json(100 * level.esr);
    esr[esrFieldName(*level.levelDb, true)] = level.silent ? ordered_json() : ordered_json(100 * level.esrPreEmphasis);
  }
  return esr;
}

nlohmann::ordered_json evaluationDocument(const std::string& modelPath, const PreparedModel& model,
                                          const AnalysisOptions& options, const std::vector<MaterialFigures>& figures) {
  nlohmann::ordered_json out;
  out["model"] = modelPath;
  out["architecture"] = model.record.architecture;
  out["sample_rate"] = model.rate;
  out["options"] = describeOptions(options);
  out["tool_version"] = OMBREL_DISPLAY_VERSION;
  out["inputs"] = nlohmann::ordered_json::array();
  for (const MaterialFigures& f : figures) out["inputs"].push_back(toJson(f));
  return out;
}

}  // namespace ombrel::capture
