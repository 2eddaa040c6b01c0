#include "spectral/fir_filter.h"

#include <algorithm>

namespace ombrel {

namespace {

// The smallest chunk of 256 or more samples, doubled until it holds the taps.
std::size_t chunkFor(std::size_t taps) {
  std::size_t chunk = 256;
  while (chunk < taps) chunk *= 2;
  return chunk;
}

}  // namespace

FirFilter::FirFilter(std::span<const float> taps)
    : taps_(std::max<std::size_t>(taps.size(), 1)), chunk_(chunkFor(taps_)), plan_(static_cast<int>(2 * chunk_)) {
  const auto points = static_cast<std::size_t>(plan_.points());
  work_.assign(2 * points, 0.0f);
  spectrum_.assign(work_.size(), 0.0f);
  response_.assign(work_.size(), 0.0f);
  for (std::size_t i = 0; i < taps.size(); ++i) work_[2 * i] = taps[i];
  plan_.forward(work_.data(), response_.data());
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
  plan_.forward(work_.data(), spectrum_.data());
  for (std::size_t k = 0; k < static_cast<std::size_t>(plan_.points()); ++k) {
    const float a = spectrum_[2 * k], b = spectrum_[2 * k + 1];
    const float c = response_[2 * k], d = response_[2 * k + 1];
    work_[2 * k] = a * c - b * d;
    work_[2 * k + 1] = a * d + b * c;
  }
  plan_.inverse(work_.data(), spectrum_.data());
  for (std::size_t i = 0; i < frames; ++i) output[i] = spectrum_[2 * (past + i)];

  // Keep the last `past` inputs of history + chunk.
  if (frames >= past) {
    std::copy(input + frames - past, input + frames, history_.begin());
  } else {
    std::copy(history_.begin() + static_cast<std::ptrdiff_t>(frames), history_.end(), history_.begin());
    std::copy(input, input + frames, history_.end() - static_cast<std::ptrdiff_t>(frames));
  }
}

}  // namespace ombrel
