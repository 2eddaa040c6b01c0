#include "cli/capture.h"

#include "cli/commands.h"
#include "spectral/fft.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace ombrel::cli {

double modelRate(const nam::DSP& model) {
  const double rate = model.GetModelSampleRate();
  return rate > 0.0 ? rate : 48000.0;
}

void checkAudioRate(double rate, const std::string& what) {
  if (!(rate >= 1000.0 && rate <= 768000.0)) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", rate);
    throw CliFailure(what + ": the model's sample rate of " + text + " Hz lies outside 1000 to 768000 Hz");
  }
}

LoadedModel loadModel(const std::string& path) {
  LoadedModel loaded;
  loaded.dsp = nam::get_dsp(std::filesystem::path(path), loaded.record);
  loaded.rate = modelRate(*loaded.dsp);
  loaded.dsp->Reset(loaded.rate, kMaxAnalysisBlock);
  return loaded;
}

Capture captureFromFir(std::span<const float> firG1, std::span<const float> firG2) {
  Capture capture;
  capture.g1.assign(firG1.rbegin(), firG1.rend());
  capture.g2.assign(firG2.rbegin(), firG2.rend());
  return capture;
}

Capture measure(LoadedModel& model, const AnalysisOptions& options, AnalysisIntermediates* intermediates) {
  Analysis analysis;
  analysis.run(model.dsp.get(), options, intermediates);
  Capture capture = captureFromFir(analysis.firG1(), analysis.firG2());
  model.dsp->Reset(model.rate, kMaxAnalysisBlock);
  return capture;
}

void addAnalysisOptionFlags(CLI::App& command, AnalysisOptions& options) {
  // The two corrections are offered together: each alone raises the error of
  // some captures (the excitation's start transient and the DC filter's low
  // cut partly cancel), while the pair lowers it for every model measured.
  command.add_flag_callback(
      "--refine", [&options] { options.compensateDc = options.settle = true; },
      "refined capture: divide the analysis's own 50 Hz DC filter out of the measured response and play one "
      "period of the excitation before the measured one");
}

std::string describeOptions(const AnalysisOptions& options) {
  std::string text;
  if (options.compensateDc) text += "compensate-dc";
  if (options.settle) text += text.empty() ? "settle" : ",settle";
  return text.empty() ? "default" : text;
}

// ---------------------------------------------------------------- FirFilter

FirFilter::FirFilter(std::span<const float> taps) : taps_(std::max<std::size_t>(taps.size(), 1)) {
  chunk_ = 256;
  while (chunk_ < taps_) chunk_ *= 2;
  points_ = static_cast<int>(2 * chunk_);
  twiddles_.resize(static_cast<std::size_t>(twiddleFloatCount(points_)));
  buildTwiddleTable(points_, twiddles_.data());
  work_.assign(2 * static_cast<std::size_t>(points_), 0.0f);
  spectrum_.assign(work_.size(), 0.0f);
  response_.assign(work_.size(), 0.0f);
  for (std::size_t i = 0; i < taps.size(); ++i) work_[2 * i] = taps[i];
  DSPF_sp_fftSPxSP_natural(points_, work_.data(), twiddles_.data(), response_.data(), fftNMin(points_), points_);
  history_.assign(taps_ - 1, 0.0f);
}

void FirFilter::reset() { std::fill(history_.begin(), history_.end(), 0.0f); }

void FirFilter::process(const float* input, float* output, std::size_t frames) {
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(chunk_, frames - done);
    processChunk(input + done, output + done, n);
    done += n;
  }
}

// Circular convolution over history + chunk + zeros: output m depends on
// inputs m - taps_ + 1 .. m, so from m = taps_ - 1 on nothing wraps around.
void FirFilter::processChunk(const float* input, float* output, std::size_t frames) {
  const std::size_t past = taps_ - 1;
  std::fill(work_.begin(), work_.end(), 0.0f);
  for (std::size_t i = 0; i < past; ++i) work_[2 * i] = history_[i];
  for (std::size_t i = 0; i < frames; ++i) work_[2 * (past + i)] = input[i];
  const int nMin = fftNMin(points_);
  DSPF_sp_fftSPxSP_natural(points_, work_.data(), twiddles_.data(), spectrum_.data(), nMin, points_);
  for (std::size_t k = 0; k < static_cast<std::size_t>(points_); ++k) {
    const float a = spectrum_[2 * k], b = spectrum_[2 * k + 1];
    const float c = response_[2 * k], d = response_[2 * k + 1];
    work_[2 * k] = a * c - b * d;
    work_[2 * k + 1] = a * d + b * c;
  }
  DSPF_sp_ifftSPxSP_natural(points_, work_.data(), twiddles_.data(), spectrum_.data(), nMin, points_);
  for (std::size_t i = 0; i < frames; ++i) output[i] = spectrum_[2 * (past + i)];

  // Keep the last `past` inputs of history + chunk.
  if (frames >= past) {
    std::copy(input + frames - past, input + frames, history_.begin());
  } else {
    std::copy(history_.begin() + static_cast<std::ptrdiff_t>(frames), history_.end(), history_.begin());
    std::copy(input, input + frames, history_.end() - static_cast<std::ptrdiff_t>(frames));
  }
}

// ---------------------------------------------------------------- StandIn

StandIn::StandIn(const Capture& capture) : g1_(capture.g1), g2_(capture.g2) {}

void StandIn::reset() {
  g1_.reset();
  g2_.reset();
}

void StandIn::process(const float* input, float* output, std::size_t frames) {
  between_.resize(frames);
  g1_.process(input, between_.data(), frames);
  for (float& v : between_) v = std::clamp(v, -1.0f, 1.0f);
  g2_.process(between_.data(), output, frames);
}

}  // namespace ombrel::cli
