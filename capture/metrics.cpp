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

constexpr int kSpectrumPoints = 8192;
constexpr std::size_t kSpectrumHop = kSpectrumPoints / 2;

// Adds the Hann-windowed power spectrum of `x` (zero-padded to 8192 points)
// to `power` (bins 0..4096).
void addPowerSpectrum(std::span<const float> x, std::vector<double>& power) {
  // Built on the first call and reused by later ones. x may hold at most 8192 samples, the room
  // there is in work.
  static const FftPlan plan(kSpectrumPoints);
  std::vector<float> work(2 * kSpectrumPoints, 0.0f), spectrum(2 * kSpectrumPoints);
  for (std::size_t n = 0; n < x.size(); ++n) {
    // Dividing by 8192 rather than 8191 makes the window periodic: it is 0 at sample 0 and 1 at
    // 4096, and two windows half a frame apart add up to 1 where they overlap.
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / kSpectrumPoints);
    work[2 * n] = static_cast<float>(w * x[n]);
  }
  plan.forward(work.data(), spectrum.data());
  for (std::size_t k = 0; k < power.size(); ++k) {
    const double re = spectrum[2 * k], im = spectrum[2 * k + 1];
    power[k] += re * re + im * im;
  }
}

// The material of one span, read in blocks.
class SpanStream final : public MaterialStream {
public:
  // Keeps a view of the samples, not a copy, so their owner must outlive the stream.
  SpanStream(std::span<const float> samples, std::vector<std::string> notes)
      : samples_(samples), notes_(std::move(notes)) {}
  void rewind() override { position_ = 0; }
  std::size_t read(std::span<float> out) override {
    // position_ never passes the end, so the subtraction cannot wrap; at the end n is 0, which
    // stops the reader's loop.
    const std::size_t n = std::min(out.size(), samples_.size() - position_);
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(position_), n, out.begin());
    position_ += n;
    return n;
  }
  std::vector<std::string> notes() const override { return notes_; }

private:
  std::span<const float> samples_;
  std::vector<std::string> notes_;
  std::size_t position_ = 0;
};

// JSON has no notation for NaN or infinity.
nlohmann::ordered_json finiteOrNull(double value) {
  return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The cast cuts toward zero, so -6.5 dB gives "esr_-6db"; levels with the same whole decibels
// share a name.
std::string esrFieldName(double levelDb, bool preEmphasis) {
  return (preEmphasis ? "esr_pre_" : "esr_") + std::to_string(static_cast<int>(levelDb)) + "db";
}

std::vector<std::string> defaultEsrFieldNames() {
  std::vector<std::string> names;
  for (double level : kDefaultLevelsDb)
    for (bool preEmphasis : {false, true}) names.push_back(esrFieldName(level, preEmphasis));
  return names;
}

// One period lasts rate / bandHz samples: at 48 kHz the 62.5 Hz band needs 4 * 768 = 3072 samples,
// the 16 kHz band 12.
std::size_t shortestForBand(double bandHz, double rate) {
  return static_cast<std::size_t>(std::ceil(4.0 * rate / bandHz));
}

OutputComparison::OutputComparison(double rate)
    : rate_(rate), powerY_(kSpectrumPoints / 2 + 1, 0.0), powerYHat_(kSpectrumPoints / 2 + 1, 0.0) {
  pendingY_.reserve(kSpectrumPoints);
  pendingYHat_.reserve(kSpectrumPoints);
}

void OutputComparison::addFrame() {
  addPowerSpectrum(pendingY_, powerY_);
  addPowerSpectrum(pendingYHat_, powerYHat_);
  ++frames_;
}

// Sums, previous samples and the unfinished frame live in the object, so the way a signal is cut
// into blocks does not change the figures. yHat must be at least as long as y, whose length drives
// the loop.
void OutputComparison::add(std::span<const float> y, std::span<const float> yHat) {
  for (std::size_t n = 0; n < y.size(); ++n) {
    const double v = y[n], e = v - static_cast<double>(yHat[n]);
    signal_ += v * v;
    error_ += e * e;
    // The filter is linear, so filtering the error equals filtering both outputs and subtracting.
    // The history starts at 0: an output of 1, 1 becomes 1, 0.15.
    const double vp = v - 0.85 * previousY_, ep = e - 0.85 * previousE_;
    signalPre_ += vp * vp;
    errorPre_ += ep * ep;
    previousY_ = v;
    previousE_ = e;
    // Long-term spectra: Hann-windowed 8192-point frames at half overlap.
    pendingY_.push_back(y[n]);
    pendingYHat_.push_back(yHat[n]);
    if (pendingY_.size() == kSpectrumPoints) {
      addFrame();
      // The second half stays as the start of the next frame, so frames complete at 8192, 12288,
      // 16384 samples and so on. Both buffers must drop the same amount to stay aligned.
      pendingY_.erase(pendingY_.begin(), pendingY_.begin() + kSpectrumHop);
      pendingYHat_.erase(pendingYHat_.begin(), pendingYHat_.begin() + kSpectrumHop);
    }
  }
  samples_ += y.size();
}

// Call it after the last add(). Once a full frame exists, samples still pending count in the error
// ratios but not in the spectra.
LevelFigures OutputComparison::finish() {
  // Material shorter than one frame gets one frame, zero-padded.
  if (frames_ == 0) addFrame();
  LevelFigures figures;
  figures.silent = signal_ == 0.0;
  figures.esr = figures.silent ? std::numeric_limits<double>::quiet_NaN() : error_ / signal_;
  figures.esrPreEmphasis = signalPre_ == 0.0 ? std::numeric_limits<double>::quiet_NaN() : errorPre_ / signalPre_;

  const double binHz = rate_ / kSpectrumPoints;
  std::array<double, kOctaveBandsHz.size()> modelPower{}, standInPower{};
  double strongest = 0.0;
  // The 60 dB threshold needs the strongest band, hence a second loop after this one. A band
  // skipped here keeps a power of 0 and fails the test there, which leaves its difference empty.
  for (std::size_t b = 0; b < kOctaveBandsHz.size(); ++b) {
    if (kOctaveBandsHz[b] >= rate_ / 2) continue;  // the band lies above Nyquist
    const double low = kOctaveBandsHz[b] / std::numbers::sqrt2, high = kOctaveBandsHz[b] * std::numbers::sqrt2;
    // Rounding both edges up keeps neighbouring bands from sharing a bin. At 48 kHz a bin is 5.859
    // Hz wide, so the 1 kHz band, 707.1 to 1414.2 Hz, takes bins 121 to 241 and the 2 kHz band
    // begins at 242. At 44.1 kHz the top band would reach 22627 Hz, past the last bin, so its end
    // is capped.
    const auto first = static_cast<std::size_t>(std::ceil(low / binHz));
    const auto last = std::min(static_cast<std::size_t>(std::ceil(high / binHz)), powerY_.size());  // exclusive
    for (std::size_t k = first; k < last; ++k) {
      modelPower[b] += powerY_[k] / static_cast<double>(frames_);
      standInPower[b] += powerYHat_[k] / static_cast<double>(frames_);
    }
    strongest = std::max(strongest, modelPower[b]);
  }
  // Bands where the model's output holds next to nothing (60 dB below its
  // strongest band) compare noise floors, and bands the material is too
  // short for compare leakage; they are left out.
  for (std::size_t b = 0; b < kOctaveBandsHz.size(); ++b)
    if (modelPower[b] > 1e-6 * strongest && standInPower[b] > 0.0 &&
        samples_ >= shortestForBand(kOctaveBandsHz[b], rate_))
      figures.bandDifferenceDb[b] = 10.0 * std::log10(standInPower[b] / modelPower[b]);
  return figures;
}

LevelFigures compareOutputs(std::span<const float> y, std::span<const float> yHat, double rate) {
  OutputComparison comparison(rate);
  comparison.add(y, yHat);
  return comparison.finish();
}

MaterialFigures evaluateStream(PreparedModel& model, const Capture& capture, MaterialStream& material,
                               const std::string& name, double rate, std::span<const double> levelsDb, bool asIs,
                               const EvaluationProgress& progress) {
  MaterialFigures result;
  result.name = name;
  const std::size_t passes = 1 + (asIs ? 1 : levelsDb.size());
  std::vector<float> input(static_cast<std::size_t>(kMaxAnalysisBlock)), y(input.size()), yHat(input.size());

  // The first pass: the peak and the length.
  double peak = 0.0;
  std::size_t length = 0;
  material.rewind();
  while (const std::size_t n = material.read(input)) {
    for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, static_cast<double>(std::fabs(input[i])));
    length += n;
    if (progress) progress(0, passes, length);
  }
  result.notes = material.notes();
  result.seconds = static_cast<double>(length) / rate;
  // Both checks need the finished first pass. A zero peak would make the gain below infinite; asIs
  // does not divide by the peak, so silence is accepted there.
  if (length == 0) throw std::runtime_error(name + " holds no audio");
  if (!asIs && peak == 0.0) throw std::runtime_error(name + " is silent; it cannot be brought to a peak level");
  if (length < shortestForBand(kOctaveBandsHz.front(), rate)) {
    std::string bands;
    // Higher bands need fewer samples, so the last name kept is the highest band that is too
    // short. 2000 samples at 48 kHz miss the 3072 of the 63 Hz band but reach the 1536 of the
    // next, so the note names 63.
    for (std::size_t b = 0; b < kOctaveBandsHz.size() && length < shortestForBand(kOctaveBandsHz[b], rate); ++b)
      bands = kOctaveBandNames[b];
    result.notes.push_back("too short for the octave bands up to " + bands +
                           " Hz (\"-\"): a band needs four periods of its centre frequency");
  }

  // An empty optional stands for the material as it is, so one loop serves both cases.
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
  for (std::size_t l = 0; l < levels.size(); ++l) {
    const std::optional<double>& level = levels[l];
    // A peak of 0.5 brought to -6 dB needs a gain of 0.5012 / 0.5 = 1.0024.
    const double gain = level ? std::pow(10.0, *level / 20.0) / peak : 1.0;
    // Each level from the prepared state, as the stand-in starts from
    // silence.
    PreparedRun run(model);
    // The instance may belong to run, so this reference must not be kept beyond the current level.
    nam::DSP& dsp = run.dsp();
    standIn.reset();
    OutputComparison comparison(rate);
    double levelPeak = 0.0;
    std::size_t done = 0;
    material.rewind();
    while (const std::size_t n = material.read(input)) {
      for (std::size_t i = 0; i < n; ++i) {
        input[i] = static_cast<float>(gain * input[i]);
        levelPeak = std::max(levelPeak, static_cast<double>(std::fabs(input[i])));
      }
      dsp.process(input.data(), y.data(), static_cast<int>(n));
      if (removeOffset)
        for (std::size_t i = 0; i < n; ++i) y[i] -= result.staticOffset;
      standIn.process(input.data(), yHat.data(), n);
      comparison.add(std::span<const float>(y.data(), n), std::span<const float>(yHat.data(), n));
      done += n;
      if (progress) progress(l + 1, passes, done);
    }
    LevelFigures figures = comparison.finish();
    figures.levelDb = level;
    // Silence taken as it is has a peak of 0 and gives minus infinity here, which toJson writes as
    // null.
    figures.peakDb = 20.0 * std::log10(levelPeak);
    result.levels.push_back(figures);
  }
  return result;
}

MaterialFigures evaluateMaterial(PreparedModel& model, const Capture& capture, const Material& material,
                                 std::span<const double> levelsDb, bool asIs) {
  SpanStream stream(material.samples, material.notes);
  return evaluateStream(model, capture, stream, material.name, material.rate, levelsDb, asIs);
}

nlohmann::ordered_json toJson(const MaterialFigures& figures) {
  using nlohmann::ordered_json;
  ordered_json out;
  out["input"] = figures.name;
  out["notes"] = figures.notes;
  out["seconds"] = figures.seconds;
  // An input that failed has no figures to show, so its entry ends with the error.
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
    // The ratio compares powers, hence 10 log10: 0.01 gives 1 percent and -20 dB. A perfect match
    // gives 0 percent and null dB, NaN gives null for both.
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
      // A band without a difference still gets its entry, with null, so the array keeps its length
      // and order at every level.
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
  // Made an array up front, so that an empty list of figures gives [] and not null.
  out["inputs"] = nlohmann::ordered_json::array();
  for (const MaterialFigures& f : figures) out["inputs"].push_back(toJson(f));
  return out;
}

}  // namespace ombrel::capture
