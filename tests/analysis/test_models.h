// Small models for the analysis tests: each is an honest nam::DSP whose
// behaviour the tests know exactly.
#pragma once

#include "nam/dsp.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace ombrel::testing {

// Output equals input (the base class copies).
class IdentityModel : public nam::DSP {
public:
  IdentityModel() : nam::DSP(48000.0) {}
};

// Output = gain x input.
class GainModel : public nam::DSP {
public:
  explicit GainModel(float gain) : nam::DSP(48000.0), _gain(gain) {}
  void process(float* input, float* output, int num_frames) override {
    for (int i = 0; i < num_frames; ++i) output[i] = _gain * input[i];
  }

private:
  float _gain;
};

// Output = gain x input, then limited to +-1: a linear g1 (the gain), a hard
// limit, and a flat g2.
class GainThenClipModel : public nam::DSP {
public:
  explicit GainThenClipModel(float gain) : nam::DSP(48000.0), _gain(gain) {}
  void process(float* input, float* output, int num_frames) override {
    for (int i = 0; i < num_frames; ++i) output[i] = std::clamp(_gain * input[i], -1.0f, 1.0f);
  }

private:
  float _gain;
};

// Identity that records the calls it receives and the largest block.
class RecordingModel : public nam::DSP {
public:
  RecordingModel() : nam::DSP(48000.0) {}
  void process(float* input, float* output, int num_frames) override {
    ++calls;
    frames += num_frames;
    largestBlock = std::max(largestBlock, num_frames);
    nam::DSP::process(input, output, num_frames);
  }
  int calls = 0;
  long frames = 0;
  int largestBlock = 0;
};

}  // namespace ombrel::testing
